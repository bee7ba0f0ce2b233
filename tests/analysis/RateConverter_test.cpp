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

struct Converted
{
    std::vector<float> left, right;
};

// Converts `seconds` of a sine of `hz` on the left channel (the right one silent) at `rate`.
Converted convertSine (double rate, double hz, double seconds)
{
    RateConverter converter;
    converter.prepare (rate);
    const auto frames = static_cast<std::size_t> (seconds * rate);
    std::vector<float> in (frames), silence (frames, 0.0f);
    for (std::size_t i = 0; i < frames; ++i)
        in[i] = static_cast<float> (0.5 * std::sin (2.0 * std::numbers::pi * hz * static_cast<double> (i) / rate));
    Converted out;
    out.left.resize (static_cast<std::size_t> (static_cast<double> (frames) * RateConverter::outputRate / rate) + 64);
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

// The amplitude of `hz` in samples at RateConverter::outputRate, from `skip` on (past the start).
double amplitudeAt (const std::vector<float>& x, double hz, std::size_t skip)
{
    double re = 0.0, im = 0.0;
    for (std::size_t i = skip; i < x.size(); ++i)
    {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double> (i) / RateConverter::outputRate;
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

// Tones the key analysis reads come out at the same frequency and level (within 0.1 dB) at every
// rate; the other channel stays silent. A whole number of cycles in the measured stretch makes the
// single-frequency amplitude exact.
TEST (RateConverter, NotesPassAtTheirFrequencyAndLevelFromEveryRate)
{
    for (const double rate : { 8000.0, 11025.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const double hz : { 55.125, 441.0, 2205.0, 3307.5, 4300.0 })
        {
            if (hz > 0.4 * rate)
                continue;
            const Converted out = convertSine (rate, hz, 2.0);
            ASSERT_GT (out.left.size(), 11025u) << rate;
            const std::size_t skip = out.left.size() - 11025; // the last second
            EXPECT_NEAR (20.0 * std::log10 (amplitudeAt (out.left, hz, skip) / 0.5), 0.0, 0.1) << rate << " Hz input, " << hz << " Hz";
            EXPECT_NEAR (rms (out.left, skip), 0.5 / std::sqrt (2.0), 0.01) << rate << " Hz input, " << hz << " Hz";
            EXPECT_EQ (rms (out.right, 0), 0.0) << rate;
        }
}

// What would fold back onto the notes is held down by the stopband's 60 dB: a tone just past the
// stopband edge, and one far above it.
TEST (RateConverter, WhatWouldFoldOntoTheNotesIsHeldDown)
{
    for (const double rate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const double hz : { RateConverter::stopbandHz + 50.0, 9000.0, 0.45 * rate })
        {
            const Converted out = convertSine (rate, hz, 1.0);
            EXPECT_LT (20.0 * std::log10 (rms (out.left, 200) / (0.5 / std::sqrt (2.0))), -57.0) << rate << " Hz input, " << hz << " Hz";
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
        one.prepare (rate);
        blocks.prepare (rate);
        std::vector<float> oneLeft, oneRight;
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            float l[2] {}, r[2] {};
            const std::size_t n = one.process (&left[i], &right[i], 1, l, r, same);
            ASSERT_LE (n, rate < RateConverter::outputRate ? 2u : 1u);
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
            EXPECT_LE (first + last, rate < RateConverter::outputRate ? outputs + 1 : outputs) << rate;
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

// The dot product's vector form, where the processor has one, gives the baseline form's bits.
TEST (RateConverter, DotProductFormsAgreeToTheBit)
{
    std::mt19937 random (11);
    std::uniform_real_distribution<float> value (-1.0f, 1.0f);
    for (const std::size_t n : { std::size_t { 8 }, std::size_t { 80 }, std::size_t { 1256 } })
    {
        std::vector<float> a (n), b (n);
        for (std::size_t i = 0; i < n; ++i)
        {
            a[i] = value (random);
            b[i] = value (random) * 1.0e3f;
        }
        EXPECT_EQ (RateConverter::dotProduct (a.data(), b.data(), n), RateConverter::dotProduct (a.data(), b.data(), n, true)) << n;
    }
}
