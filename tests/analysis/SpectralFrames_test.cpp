#include "analysis/SpectralFrames.h"
#include "analysis/StereoFrames.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <tuple>
#include <vector>

namespace
{
using Complex = std::complex<double>;

std::vector<float> randomSignal (std::size_t n, unsigned seed)
{
    std::mt19937 engine (seed);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<float> x (n);
    for (auto& v : x)
        v = dist (engine);
    return x;
}

// e^{sign·2πi·k/n} with the exponent reduced exactly in integers.
Complex unitRoot (std::size_t k, std::size_t n, double sign)
{
    const double angle = sign * 2.0 * std::numbers::pi * static_cast<double> (k % n) / static_cast<double> (n);
    return { std::cos (angle), std::sin (angle) };
}

// Straightforward double-precision DFT of a complex sequence.
std::vector<Complex> referenceDft (const std::vector<Complex>& x, double sign)
{
    const std::size_t n = x.size();
    std::vector<Complex> result (n);
    for (std::size_t k = 0; k < n; ++k)
    {
        Complex sum = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            sum += x[j] * unitRoot (j * k, n, sign);
        result[k] = sum;
    }
    return result;
}

// X[0 .. N/2] of a real sequence, in double precision.
std::vector<Complex> referenceRealDft (const std::vector<float>& x)
{
    const std::size_t n = x.size();
    std::vector<Complex> result (n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k)
    {
        Complex sum = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            sum += static_cast<double> (x[j]) * unitRoot (j * k, n, -1.0);
        result[k] = sum;
    }
    return result;
}

// The packed half spectrum unpacked to X[0 .. N/2].
std::vector<Complex> unpack (const std::vector<ComplexBin>& packed)
{
    const std::size_t m = packed.size();
    std::vector<Complex> result (m + 1);
    result[0] = packed[0].re;
    result[m] = packed[0].im;
    for (std::size_t k = 1; k < m; ++k)
        result[k] = { packed[k].re, packed[k].im };
    return result;
}

// ‖actual − expected‖₂ / ‖expected‖₂.
double relativeError (const std::vector<Complex>& actual, const std::vector<Complex>& expected)
{
    double error = 0.0, norm = 0.0;
    for (std::size_t k = 0; k < expected.size(); ++k)
    {
        error += std::norm (actual[k] - expected[k]);
        norm += std::norm (expected[k]);
    }
    return std::sqrt (error / norm);
}

using PassForm = RadixFourKernel::PassForm;

// The forms this processor runs.
std::vector<PassForm> runnableForms()
{
    std::vector<PassForm> forms;
    for (const auto form : RadixFourKernel::passForms)
        if (RadixFourKernel::processorRuns (form))
            forms.push_back (form);
    return forms;
}

std::vector<ComplexBin> forwardOf (const std::vector<float>& x, PassForm form = PassForm::avx512)
{
    PackedRealFft fft;
    fft.prepare (x.size());
    fft.usePassForm (form);
    std::vector<ComplexBin> spectrum (x.size() / 2);
    fft.forward (x, spectrum);
    return spectrum;
}

// Bound on the relative L2 error of the single-precision transforms against the
// double-precision reference on random input; measured errors run from about 5e-8 at 4 points
// to 1.7e-7 at 16384 points.
constexpr double relativeTolerance = 1e-6;
} // namespace

//==============================================================================
class PackedRealFftSizes : public testing::TestWithParam<std::size_t>
{
};

TEST_P (PackedRealFftSizes, ImpulseConstantAndAlternatingSequences)
{
    const std::size_t n = GetParam();
    const std::size_t m = n / 2;
    const auto size = static_cast<float> (n);
    // Leakage into the zero bins comes from twiddle rounding, proportional to N.
    const float zeroTolerance = 1e-6f * size;

    std::vector<float> impulse (n, 0.0f);
    impulse[0] = 1.0f;
    const auto impulseSpectrum = forwardOf (impulse);
    EXPECT_FLOAT_EQ (impulseSpectrum[0].re, 1.0f);
    EXPECT_FLOAT_EQ (impulseSpectrum[0].im, 1.0f);
    for (std::size_t k = 1; k < m; ++k)
    {
        EXPECT_NEAR (impulseSpectrum[k].re, 1.0f, 1e-6f) << "bin " << k;
        EXPECT_NEAR (impulseSpectrum[k].im, 0.0f, 1e-6f) << "bin " << k;
    }

    std::vector<float> alternating (n);
    for (std::size_t i = 0; i < n; ++i)
        alternating[i] = i % 2 == 0 ? 1.0f : -1.0f;

    struct Case
    {
        const char* name;
        std::vector<float> signal;
        ComplexBin binZero;
    };
    const Case cases[] { { "constant", std::vector<float> (n, 1.0f), { size, 0.0f } },
                         { "alternating", alternating, { 0.0f, size } } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto spectrum = forwardOf (c.signal);
        EXPECT_NEAR (spectrum[0].re, c.binZero.re, zeroTolerance);
        EXPECT_NEAR (spectrum[0].im, c.binZero.im, zeroTolerance);
        for (std::size_t k = 1; k < m; ++k)
        {
            EXPECT_NEAR (spectrum[k].re, 0.0f, zeroTolerance) << "bin " << k;
            EXPECT_NEAR (spectrum[k].im, 0.0f, zeroTolerance) << "bin " << k;
        }
    }
}

TEST_P (PackedRealFftSizes, InverseOfForwardReturnsSizeTimesInput)
{
    const std::size_t n = GetParam();
    const auto x = randomSignal (n, 17);

    PackedRealFft fft;
    fft.prepare (n);
    std::vector<ComplexBin> spectrum (n / 2);
    std::vector<float> y (n);
    fft.forward (x, spectrum);
    fft.inverse (spectrum, y);

    double error = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double expected = static_cast<double> (n) * static_cast<double> (x[i]);
        error += (y[i] - expected) * (y[i] - expected);
        norm += expected * expected;
    }
    EXPECT_LT (std::sqrt (error / norm), relativeTolerance);
}

INSTANTIATE_TEST_SUITE_P (RadixTwoAndRadixFourLayouts, PackedRealFftSizes,
                          testing::Values<std::size_t> (2, 4, 8, 16, 32, 64, 4096, 16384));

//==============================================================================
// Every form of the kernel's passes (each run only where the processor has it), at each size.
class SpectraAgainstDoublePrecisionDft : public testing::TestWithParam<std::tuple<std::size_t, PassForm>>
{
protected:
    void SetUp() override
    {
        if (! RadixFourKernel::processorRuns (form()))
            GTEST_SKIP() << "this processor cannot run the " << RadixFourKernel::nameOf (form()) << " form";
    }
    std::size_t size() const { return std::get<0> (GetParam()); }
    PassForm form() const { return std::get<1> (GetParam()); }
};

TEST_P (SpectraAgainstDoublePrecisionDft, RealForwardTransform)
{
    const std::size_t n = size();
    const auto x = randomSignal (n, static_cast<unsigned> (n));
    EXPECT_LT (relativeError (unpack (forwardOf (x, form())), referenceRealDft (x)), relativeTolerance);
}

TEST_P (SpectraAgainstDoublePrecisionDft, ComplexKernel)
{
    const std::size_t c = size() / 2;
    const auto split = randomSignal (2 * c, static_cast<unsigned> (c) + 3);

    std::vector<Complex> x (c);
    std::vector<float> interleaved (2 * c);
    for (std::size_t k = 0; k < c; ++k)
    {
        x[k] = { split[k], split[c + k] };
        interleaved[2 * k] = split[k];
        interleaved[2 * k + 1] = split[c + k];
    }

    RadixFourKernel kernel;
    kernel.prepare (c);
    kernel.usePassForm (form());
    ASSERT_EQ (kernel.passForm(), form());
    const auto forward = referenceDft (x, -1.0);
    const auto inverse = referenceDft (x, 1.0);

    struct Case
    {
        const char* name;
        void (RadixFourKernel::*run) (std::span<const float>, std::span<float>) noexcept;
        const std::vector<float>& input;
        const std::vector<Complex>& expected;
    };
    const Case cases[] { { "forward", &RadixFourKernel::forward, split, forward },
                         { "forward from interleaved input", &RadixFourKernel::forwardInterleaved, interleaved, forward },
                         { "inverse", &RadixFourKernel::inverse, split, inverse } };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        std::vector<float> output (2 * c);
        (kernel.*testCase.run) (testCase.input, output);

        std::vector<Complex> actual (c);
        for (std::size_t k = 0; k < c; ++k)
            actual[k] = { output[k], output[c + k] };
        EXPECT_LT (relativeError (actual, testCase.expected), relativeTolerance);
    }
}

INSTANTIATE_TEST_SUITE_P (PowersOfTwoInBothForms, SpectraAgainstDoublePrecisionDft,
                          testing::Combine (testing::Values<std::size_t> (2, 4, 8, 16, 32, 64, 128, 512, 2048, 8192),
                                            testing::ValuesIn (RadixFourKernel::passForms)));

// The wider forms do the baseline form's operations on wider vectors: the forward and inverse
// transforms are the same to the bit, so that nothing the detectors show can depend on the
// processor, nor on which form prepare found fastest.
TEST (PassForms, GiveIdenticalTransformsAtTheDetectorsSizesAndOthers)
{
    const auto forms = runnableForms();
    if (forms.size() < 2)
        GTEST_SKIP() << "this processor runs the baseline form only";
    for (const std::size_t n : { 8, 32, 128, 1024, 4096, 8192, 16384, 32768 })
    {
        SCOPED_TRACE (n);
        const auto x = randomSignal (n, 99);
        const auto baseline = forwardOf (x, PassForm::baseline);
        std::vector<float> baselineInverse (n);
        PackedRealFft fft;
        fft.prepare (n);
        fft.usePassForm (PassForm::baseline);
        fft.inverse (baseline, baselineInverse);

        for (const auto form : forms)
        {
            SCOPED_TRACE (RadixFourKernel::nameOf (form));
            const auto spectrum = forwardOf (x, form);
            for (std::size_t k = 0; k < n / 2; ++k)
            {
                ASSERT_EQ (std::bit_cast<std::uint32_t> (baseline[k].re), std::bit_cast<std::uint32_t> (spectrum[k].re)) << "bin " << k;
                ASSERT_EQ (std::bit_cast<std::uint32_t> (baseline[k].im), std::bit_cast<std::uint32_t> (spectrum[k].im)) << "bin " << k;
            }
            std::vector<float> inverse (n);
            fft.usePassForm (form);
            fft.inverse (baseline, inverse);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ (std::bit_cast<std::uint32_t> (baselineInverse[i]), std::bit_cast<std::uint32_t> (inverse[i])) << "sample " << i;
        }
    }
}

// forwardBins gives the bins asked for as forward does, to the bit, in both forms: ranges below,
// across and above the middle bin, at either end, one bin, and the tempo detector's band.
TEST (PackedRealFftBins, RangesEqualTheFullTransformToTheBit)
{
    struct Range
    {
        std::size_t n, first, last;
    };
    const Range ranges[] {
        { 4096, 2, 743 },
        { 4096, 0, 2047 },
        { 4096, 0, 0 },
        { 4096, 1024, 1024 },
        { 4096, 1000, 1100 },
        { 4096, 1500, 2047 },
        { 4096, 1, 1023 },
        { 4096, 1025, 1025 },
        { 16384, 1, 8191 },
        { 8, 1, 2 },
        { 8, 3, 3 },
        { 4, 0, 1 },
        { 2, 0, 0 },
    };
    for (const auto form : runnableForms())
        for (const auto& range : ranges)
        {
            SCOPED_TRACE (testing::Message() << "N = " << range.n << ", bins " << range.first << " .. " << range.last
                                             << ", " << RadixFourKernel::nameOf (form));
            const auto x = randomSignal (range.n, 5);
            PackedRealFft fft;
            fft.prepare (range.n);
            fft.usePassForm (form);
            std::vector<ComplexBin> full (range.n / 2), some (range.n / 2, ComplexBin { -7.0f, -7.0f });
            fft.forward (x, full);
            fft.forwardBins (x, some, range.first, range.last);
            for (std::size_t k = range.first; k <= range.last; ++k)
            {
                ASSERT_EQ (std::bit_cast<std::uint32_t> (some[k].re), std::bit_cast<std::uint32_t> (full[k].re)) << "bin " << k;
                ASSERT_EQ (std::bit_cast<std::uint32_t> (some[k].im), std::bit_cast<std::uint32_t> (full[k].im)) << "bin " << k;
            }
        }
}

// forwardWindowedBins takes the window's products inside the transform's first pass: the spectrum
// is forward's of the products, to the bit, at every layout of the first passes (one value, the
// lone radix-2 pass, radix-4 first, radix-2 made with the first radix-4 pass and apart from it).
TEST (PackedRealFftBins, WindowedTransformEqualsTheTransformOfTheProductsToTheBit)
{
    for (const auto form : runnableForms())
        for (const std::size_t n : { 2, 4, 8, 32, 64, 4096, 8192, 16384, 32768 })
        {
            SCOPED_TRACE (testing::Message() << "N = " << n << ", " << RadixFourKernel::nameOf (form));
            const auto x = randomSignal (n, 21);
            const auto window = randomSignal (n, 22);
            std::vector<float> products (n);
            for (std::size_t i = 0; i < n; ++i)
                products[i] = x[i] * window[i];

            PackedRealFft fft;
            fft.prepare (n);
            fft.usePassForm (form);
            std::vector<ComplexBin> expected (n / 2), actual (n / 2);
            fft.forward (products, expected);
            fft.forwardWindowedBins (x, window, actual, 0, n / 2 - 1);
            for (std::size_t k = 0; k < n / 2; ++k)
            {
                ASSERT_EQ (std::bit_cast<std::uint32_t> (actual[k].re), std::bit_cast<std::uint32_t> (expected[k].re)) << "bin " << k;
                ASSERT_EQ (std::bit_cast<std::uint32_t> (actual[k].im), std::bit_cast<std::uint32_t> (expected[k].im)) << "bin " << k;
            }
        }
}

// prepare times the forms the processor runs and keeps the fastest; the choice is made once per
// size, so every transform of a size runs the same form. Asking for a form the processor lacks
// runs the widest one below it that it has.
TEST (PassForms, PrepareChoosesOneRunnableFormPerSizeAndForcingFallsBack)
{
    for (const std::size_t n : { 4, 4096, 16384 })
    {
        SCOPED_TRACE (n);
        PackedRealFft first, second;
        first.prepare (n);
        second.prepare (n);
        EXPECT_TRUE (RadixFourKernel::processorRuns (first.passForm()));
        EXPECT_EQ (first.passForm(), second.passForm());
    }

    PackedRealFft fft;
    fft.prepare (64);
    for (const auto wanted : RadixFourKernel::passForms)
    {
        SCOPED_TRACE (RadixFourKernel::nameOf (wanted));
        fft.usePassForm (wanted);
        auto expected = wanted;
        while (! RadixFourKernel::processorRuns (expected))
            expected = static_cast<PassForm> (static_cast<int> (expected) - 1);
        EXPECT_EQ (fft.passForm(), expected);
    }
}

//==============================================================================
TEST (PackedPowerSpectrum, InverseGivesCircularAutocorrelation)
{
    for (const std::size_t n : { 2u, 8u, 64u, 1024u })
    {
        SCOPED_TRACE (n);
        const auto x = randomSignal (n, 5);
        auto spectrum = forwardOf (x);
        packedPowerSpectrum (spectrum);

        PackedRealFft fft;
        fft.prepare (n);
        std::vector<float> correlation (n);
        fft.inverse (spectrum, correlation);

        for (std::size_t lag = 0; lag < n; ++lag)
        {
            double expected = 0.0;
            for (std::size_t j = 0; j < n; ++j)
                expected += static_cast<double> (x[j]) * static_cast<double> (x[(j + lag) % n]);
            expected *= static_cast<double> (n);
            EXPECT_NEAR (correlation[lag], expected, 1e-5 * static_cast<double> (n * n)) << "lag " << lag;
        }
    }
}

//==============================================================================
TEST (HannWindow, SymmetricWithZeroEnds)
{
    struct Case
    {
        std::size_t size;
        std::vector<float> expected;
    };
    const Case cases[] { { 0, {} },
                         { 1, { 1.0f } },
                         { 2, { 0.0f, 0.0f } },
                         { 3, { 0.0f, 1.0f, 0.0f } },
                         { 5, { 0.0f, 0.5f, 1.0f, 0.5f, 0.0f } } };
    for (const auto& c : cases)
    {
        const auto window = hannWindow (c.size);
        ASSERT_EQ (window.size(), c.size);
        for (std::size_t i = 0; i < c.size; ++i)
            EXPECT_NEAR (window[i], c.expected[i], 1e-7f) << "size " << c.size << " index " << i;
    }

    const std::size_t n = 4096;
    const auto window = hannWindow (n);
    EXPECT_EQ (window.front(), 0.0f);
    EXPECT_EQ (window.back(), 0.0f);
    for (std::size_t i = 0; i < n / 2; ++i)
        ASSERT_NEAR (window[i], window[n - 1 - i], 1e-7f) << "index " << i;
    EXPECT_NEAR (window[n / 4], 0.5 - 0.5 * std::cos (2.0 * std::numbers::pi * 1024.0 / 4095.0), 1e-7);
}

//==============================================================================
// The stereo frames a detector keeps: the newest N samples of each channel and their power.
class StereoPowerFrame : public testing::TestWithParam<std::size_t>
{
protected:
    static constexpr std::size_t n = 64;
    static constexpr std::size_t m = n / 2;

    void SetUp() override
    {
        window = hannWindow (n);
        leftSamples = randomSignal (2 * n, 1);
        rightSamples = randomSignal (2 * n, 2);
    }

    // Pushes the first `count` samples of both channels.
    template <typename Power>
    void fill (StereoFrames<Power>& frames, std::size_t count) const
    {
        for (std::size_t i = 0; i < count; ++i)
            frames.push (leftSamples[i], rightSamples[i]);
    }

    // |X[k]|² of the windowed newest N samples (oldest first) of one channel, in double precision.
    std::vector<double> referencePower (const std::vector<float>& samples, std::size_t count) const
    {
        std::vector<float> windowed (n);
        for (std::size_t i = 0; i < n; ++i)
            windowed[i] = samples[count - n + i] * window[i];
        const auto reference = referenceRealDft (windowed);
        std::vector<double> power (m);
        for (std::size_t k = 0; k < m; ++k)
            power[k] = std::norm (reference[k]);
        return power;
    }

    std::vector<float> window, leftSamples, rightSamples;
};

TEST_P (StereoPowerFrame, AddsWindowedPowerOfBothChannelsOldestSampleFirst)
{
    const std::size_t count = GetParam();
    const auto left = referencePower (leftSamples, count);
    const auto right = referencePower (rightSamples, count);

    // Bins 3 .. 12 are kept, in double and in single precision; a second frame starts from 0.
    const std::size_t firstBin = 3, lastBin = 12;
    StereoFrames<double> framesDouble;
    StereoFrames<float> framesFloat;
    framesDouble.prepare (n, firstBin, lastBin);
    framesFloat.prepare (n, firstBin, lastBin);
    fill (framesDouble, count);
    fill (framesFloat, count);
    double sumOfSquares = 0.5;
    framesDouble.computePower();
    framesDouble.computePower (&sumOfSquares);
    framesFloat.computePower();

    const auto powerDouble = framesDouble.power();
    const auto powerFloat = framesFloat.power();
    ASSERT_EQ (powerDouble.size(), m);
    ASSERT_EQ (powerFloat.size(), m);
    for (std::size_t k = 0; k < m; ++k)
    {
        const double expected = k >= firstBin && k <= lastBin ? left[k] + right[k] : 0.0;
        EXPECT_NEAR (powerDouble[k], expected, 1e-5 * expected) << "bin " << k;
        EXPECT_NEAR (powerFloat[k], expected, 1e-5 * expected) << "bin " << k;
    }

    // The transform takes each channel's newest samples in arrival order, and its power is that
    // of the windowed samples through forward, to the bit.
    PackedRealFft fft;
    fft.prepare (n);
    std::vector<float> leftPower (m), rightPower (m);
    for (const auto& [channel, samples, power] : { std::tuple (0, &leftSamples, &leftPower), std::tuple (1, &rightSamples, &rightPower) })
    {
        std::vector<float> windowed (n);
        for (std::size_t i = 0; i < n; ++i)
        {
            ASSERT_EQ (framesFloat.newestSamples (channel)[i], (*samples)[count - n + i]) << "channel " << channel << ", index " << i;
            windowed[i] = (*samples)[count - n + i] * window[i];
        }
        std::vector<ComplexBin> spectrum (m);
        fft.forward (windowed, spectrum);
        for (std::size_t k = 0; k < m; ++k)
            (*power)[k] = spectrum[k].re * spectrum[k].re + spectrum[k].im * spectrum[k].im;
    }
    for (std::size_t k = firstBin; k <= lastBin; ++k)
        EXPECT_EQ (powerFloat[k], leftPower[k] + rightPower[k]) << "bin " << k;

    double expectedSum = 0.5;
    for (std::size_t i = 0; i < n; ++i)
    {
        expectedSum += static_cast<double> (leftSamples[count - n + i] * leftSamples[count - n + i]);
        expectedSum += static_cast<double> (rightSamples[count - n + i] * rightSamples[count - n + i]);
    }
    EXPECT_NEAR (sumOfSquares, expectedSum, 1e-12 * expectedSum);

    // In order: the left ring, then the right one, each oldest first, summed one by one.
    double inOrder = 0.0;
    for (const auto* samples : { &leftSamples, &rightSamples })
        for (std::size_t i = 0; i < n; ++i)
            inOrder += static_cast<double> ((*samples)[count - n + i] * (*samples)[count - n + i]);
    EXPECT_EQ (framesDouble.sumOfSquaresInOrder(), inOrder);

    // Cleared, the rings hold silence again.
    framesDouble.clear();
    framesDouble.computePower();
    for (const double p : framesDouble.power())
        EXPECT_EQ (p, 0.0);
}

// Keeping the mid, the frames hold (left + right) / √2 of each pushed pair, pushed one at a time
// or in blocks, and its power is that channel's alone: to the bit what the frames of both
// channels give with the mid on the left and silence on the right.
TEST_P (StereoPowerFrame, KeepingTheMidTransformsItAlone)
{
    const std::size_t count = GetParam();
    const std::size_t firstBin = 3, lastBin = 12;
    StereoFrames<float> mid, blocks, both;
    mid.prepare (n, firstBin, lastBin, Channels::mid);
    blocks.prepare (n, firstBin, lastBin, Channels::mid);
    both.prepare (n, firstBin, lastBin);
    ASSERT_EQ (mid.keptChannels(), Channels::mid);
    fill (mid, count);
    blocks.pushBlock (leftSamples.data(), rightSamples.data(), count, [] (float x) { return x; });
    for (std::size_t i = 0; i < count; ++i)
        both.push ((leftSamples[i] + rightSamples[i]) * 0.70710678f, 0.0f);

    EXPECT_TRUE (mid.newestSamples (1).empty());
    for (std::size_t i = 0; i < n; ++i)
    {
        ASSERT_EQ (mid.newestSamples (0)[i], both.newestSamples (0)[i]) << i;
        ASSERT_EQ (blocks.newestSamples (0)[i], both.newestSamples (0)[i]) << i;
    }
    mid.computePower();
    both.computePower();
    for (std::size_t k = 0; k < m; ++k)
        EXPECT_EQ (mid.power()[k], both.power()[k]) << "bin " << k;
}

// Samples pushed: exactly one ring (write position back at 0), then wrapped to several positions.
INSTANTIATE_TEST_SUITE_P (WritePositions, StereoPowerFrame, testing::Values<std::size_t> (64, 65, 100, 127));

//==============================================================================
TEST (SpectralFrames, TransformsAndPowerFramesDoNotAllocateAfterPrepare)
{
    const std::size_t n = 4096;
    PackedRealFft fft;
    fft.prepare (n);
    const auto ring = randomSignal (n, 9);
    std::vector<float> output (n);
    std::vector<ComplexBin> spectrum (n / 2);
    StereoFrames<double> framesDouble;
    StereoFrames<float> framesFloat;
    framesDouble.prepare (n, 1, n / 2 - 1);
    framesFloat.prepare (n, 30, 129);
    double sumOfSquares = 0.0;

    const testsupport::AllocationScope before;
    fft.forward (ring, spectrum);
    packedPowerSpectrum (spectrum);
    fft.inverse (spectrum, output);
    for (std::size_t i = 0; i < n + 17; ++i)
    {
        framesDouble.push (ring[i % n], ring[i % n]);
        framesFloat.push (ring[i % n], ring[i % n]);
    }
    framesDouble.computePower (&sumOfSquares);
    framesFloat.computePower();
    framesDouble.clear();
    EXPECT_EQ (before.count(), 0);
}

TEST (SpectralFrames, SizesBelowTwoGiveAnEmptyTransformThatWritesNothing)
{
    for (const std::size_t size : { 0u, 1u })
    {
        PackedRealFft fft;
        fft.prepare (size);
        EXPECT_EQ (fft.size(), 0u);

        std::vector<float> samples { 3.0f, 4.0f };
        std::vector<ComplexBin> bins { { 5.0f, 6.0f } };
        fft.forward (samples, bins);
        fft.inverse (bins, samples);
        EXPECT_EQ (bins[0].re, 5.0f);
        EXPECT_EQ (samples[0], 3.0f);
    }
}
