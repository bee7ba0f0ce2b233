#include "analysis/RateConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace
{
float same (float x) { return x; }

// The bands the detectors convert to: key detection's and tempo detection's.
constexpr RateConverter::Band keyBand { 11025.0, 4400.0 };
constexpr RateConverter::Band tempoBand { 22050.0, 8000.0 };

struct Converted
{
    std::vector<float> left, right;
};

// Converts `seconds` of a sine of `hz` on the left channel (the right one silent) at `rate`.
Converted convertSine (double rate, RateConverter::Band band, double hz, double seconds)
{
    RateConverter converter;
    converter.prepare (rate, band);
    const auto frames = static_cast<std::size_t> (seconds * rate);
    std::vector<float> in (frames), silence (frames, 0.0f);
    for (std::size_t i = 0; i < frames; ++i)
        in[i] = static_cast<float> (0.5 * std::sin (2.0 * std::numbers::pi * hz * static_cast<double> (i) / rate));
    Converted out;
    out.left.resize (static_cast<std::size_t> (static_cast<double> (frames) * band.outputRate / rate) + 64);
    out.right.resize (out.left.size());
    std::size_t written = 0;
    for (std::size_t i = 0; i < frames;) // in pieces no longer than the output has room for
    {
        const std::size_t n = std::min<std::size_t> (frames - i, 1000);
        written += converter.process (in.data() + i, silence.data() + i, n, out.left.data() + written, out.right.data() + written, same);
        i += n;
    }
    out.left.resize (written);
    out.right.resize (written);
    return out;
}

// The amplitude of `hz` in samples at `rate`, from `skip` on (past the start).
double amplitudeAt (const std::vector<float>& x, double rate, double hz, std::size_t skip)
{
    double re = 0.0, im = 0.0;
    for (std::size_t i = skip; i < x.size(); ++i)
    {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double> (i) / rate;
        re += x[i] * std::cos (phase);
        im += x[i] * std::sin (phase);
    }
    return 2.0 * std::hypot (re, im) / static_cast<double> (x.size() - skip);
}

double rms (const std::vector<float>& x, std::size_t skip)
{
    double sum = 0.0;
    for (std::size_t i = skip; i < x.size(); ++i)
        sum += static_cast<double> (x[i]) * x[i];
    return std::sqrt (sum / static_cast<double> (x.size() - skip));
}
} // namespace

// Tones a detector reads come out at the same frequency and level (within 0.1 dB) from every rate
// it converts (tempo detection only converts down); the other channel stays silent.
TEST (RateConverter, TonesInTheBandPassAtTheirFrequencyAndLevelFromEveryRate)
{
    struct Case
    {
        RateConverter::Band band;
        double lowestRate;
        std::vector<double> tones;
    };
    const Case cases[] = {
        { keyBand, 8000.0, { 55.125, 441.0, 2205.0, 3307.5, 4300.0 } },
        { tempoBand, 32000.0, { 55.125, 441.0, 2205.0, 4410.0, 7900.0 } },
    };
    for (const auto& c : cases)
        for (const double rate : { 8000.0, 11025.0, 22050.0, 32000.0, 44100.0, 48000.0, 96000.0, 192000.0 })
            for (const double hz : c.tones)
            {
                if (rate < c.lowestRate || hz > 0.4 * rate)
                    continue;
                const Converted out = convertSine (rate, c.band, hz, 2.0);
                const auto second = static_cast<std::size_t> (c.band.outputRate);
                ASSERT_GT (out.left.size(), second) << rate;
                const std::size_t skip = out.left.size() - second; // the last second
                const double level = 20.0 * std::log10 (amplitudeAt (out.left, c.band.outputRate, hz, skip) / 0.5);
                EXPECT_NEAR (level, 0.0, 0.1) << c.band.outputRate << " Hz from " << rate << " Hz, " << hz << " Hz";
                EXPECT_NEAR (rms (out.left, skip), 0.5 / std::sqrt (2.0), 0.01) << c.band.outputRate << " Hz from " << rate << " Hz, " << hz << " Hz";
                EXPECT_EQ (rms (out.right, 0), 0.0) << rate;
            }
}

// What would fold back into the band is held down by the stopband's 60 dB: a tone just past the
// stopband edge, one between it and the input's Nyquist frequency, and one near that.
TEST (RateConverter, WhatWouldFoldIntoTheBandIsHeldDown)
{
    for (const auto band : { keyBand, tempoBand })
        for (const double rate : { 22050.0, 32000.0, 44100.0, 48000.0, 96000.0, 192000.0 })
        {
            if (rate <= band.outputRate)
                continue;
            const double nyquist = 0.5 * rate;
            for (const double hz : { band.stopbandHz() + 50.0, 0.5 * (band.stopbandHz() + nyquist), 0.9 * nyquist })
            {
                const Converted out = convertSine (rate, band, hz, 1.0);
                EXPECT_LT (20.0 * std::log10 (rms (out.left, 200) / (0.5 / std::sqrt (2.0))), -57.0)
                    << band.outputRate << " Hz from " << rate << " Hz, " << hz << " Hz";
            }
        }
}

// The outputs depend on the input alone, not on how it was cut into pushes, and inputsFor tells
// exactly how many more inputs make a number of outputs ready; after reset it starts over.
TEST (RateConverter, OutputsDoNotDependOnThePushesAndInputsForIsExact)
{
    for (const double rate : { 8000.0, 44100.0, 48000.0, 96000.0 })
    {
        std::mt19937 random (7);
        std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
        std::vector<float> left (20000), right (20000);
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            left[i] = sample (random);
            right[i] = sample (random);
        }

        RateConverter one, blocks;
        one.prepare (rate, keyBand);
        blocks.prepare (rate, keyBand);
        std::vector<float> oneLeft, oneRight;
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            float l[2] {}, r[2] {};
            const std::size_t n = one.process (&left[i], &right[i], 1, l, r, same);
            ASSERT_LE (n, rate < keyBand.outputRate ? 2u : 1u);
            oneLeft.insert (oneLeft.end(), l, l + n);
            oneRight.insert (oneRight.end(), r, r + n);
        }

        std::vector<float> blockLeft (oneLeft.size() + 8), blockRight (blockLeft.size());
        std::size_t taken = 0, written = 0;
        std::uniform_int_distribution<std::size_t> wanted (1, 700);
        while (true)
        {
            const std::size_t outputs = wanted (random);
            const std::size_t inputs = blocks.inputsFor (outputs);
            ASSERT_GE (inputs, 1u);
            if (taken + inputs > left.size())
                break;
            // One input short of it makes fewer outputs; the last input makes them all (and from a
            // lower rate it may make the one after them too).
            const std::size_t first = blocks.process (&left[taken], &right[taken], inputs - 1, &blockLeft[written], &blockRight[written], same);
            EXPECT_LT (first, outputs) << rate;
            written += first;
            taken += inputs - 1;
            const std::size_t last = blocks.process (&left[taken], &right[taken], 1, &blockLeft[written], &blockRight[written], same);
            EXPECT_GE (first + last, outputs) << rate;
            EXPECT_LE (first + last, rate < keyBand.outputRate ? outputs + 1 : outputs) << rate;
            written += last;
            ++taken;
        }
        blockLeft.resize (written);
        blockRight.resize (written);
        oneLeft.resize (written);
        oneRight.resize (written);
        EXPECT_EQ (blockLeft, oneLeft) << rate;
        EXPECT_EQ (blockRight, oneRight) << rate;

        blocks.reset();
        EXPECT_EQ (blocks.inputsFor (1), blocks.getHalfWidth() + 1) << rate;
        EXPECT_EQ (RateConverter().inputsFor (1), 0u);
    }
}

// The stereo dot product's vector form, where the processor has one, gives the baseline form's
// bits, with and without a tail past the last whole 32 lanes; and it is the dot product.
TEST (RateConverter, DotProductFormsAgreeToTheBit)
{
    std::mt19937 random (11);
    std::uniform_real_distribution<float> value (-1.0f, 1.0f);
    for (const std::size_t n : { std::size_t { 8 }, std::size_t { 64 }, std::size_t { 88 }, std::size_t { 160 }, std::size_t { 2504 } })
    {
        std::vector<float> taps (n), samples (n);
        double left = 0.0, right = 0.0;
        for (std::size_t i = 0; i < n; i += 2)
        {
            taps[i] = taps[i + 1] = value (random);
            samples[i] = value (random) * 1.0e3f;
            samples[i + 1] = value (random);
            left += static_cast<double> (taps[i]) * samples[i];
            right += static_cast<double> (taps[i + 1]) * samples[i + 1];
        }
        const auto vector = RateConverter::stereoDot (taps.data(), samples.data(), n);
        const auto baseline = RateConverter::stereoDot (taps.data(), samples.data(), n, true);
        EXPECT_EQ (vector.left, baseline.left) << n;
        EXPECT_EQ (vector.right, baseline.right) << n;
        EXPECT_NEAR (vector.left, left, 1.0e-2) << n;
        EXPECT_NEAR (vector.right, right, 1.0e-5) << n;
    }
}
