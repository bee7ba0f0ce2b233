// Cost of tempo detection on one second of stereo audio, in steady state (a full 30 s novelty
// history, so every estimate runs over the longest autocorrelation and all comb harmonics).
// The counter realTimeFactor is audio seconds analysed per CPU second.

#include "analysis/TempoDetector.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace
{
// Ten seconds of a 124 BPM drum loop with a quiet noise bed: a falling-pitch kick on every
// beat, a noise snare on beats two and four, a short hi-hat on the off-beats.
struct Loop
{
    std::vector<float> left, right;
};

Loop drumLoop (double sampleRate)
{
    const auto length = static_cast<std::size_t> (10.0 * sampleRate);
    Loop loop { std::vector<float> (length), std::vector<float> (length) };
    std::uint32_t noise = 22222;
    const auto white = [&noise] {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        return static_cast<double> (noise) / 2147483648.0 - 1.0;
    };

    const double beat = 60.0 / 124.0;
    double kickPhase = 0.0;
    for (std::size_t i = 0; i < length; ++i)
    {
        const double t = static_cast<double> (i) / sampleRate;
        const double inBeat = std::fmod (t, beat);
        const auto beatIndex = static_cast<long> (t / beat);
        const double inHalf = std::fmod (t, 0.5 * beat);

        kickPhase += 2.0 * std::numbers::pi * (45.0 + 80.0 * std::exp (-inBeat / 0.03)) / sampleRate;
        double s = 0.6 * std::exp (-inBeat / 0.08) * std::sin (kickPhase);
        if (beatIndex % 2 == 1)
            s += 0.3 * std::exp (-inBeat / 0.06) * white();
        if (inHalf < inBeat)
            s += 0.15 * std::exp (-inHalf / 0.015) * white();
        s += 0.01 * white();

        loop.left[i] = static_cast<float> (s);
        loop.right[i] = static_cast<float> (0.9 * s + 0.02 * white());
    }
    return loop;
}

void tempoDetectorOneSecond (benchmark::State& state)
{
    const auto sampleRate = static_cast<double> (state.range (0));
    const Loop loop = drumLoop (sampleRate);
    const std::size_t length = loop.left.size();
    const auto second = static_cast<std::size_t> (sampleRate);

    TempoDetector detector;
    detector.prepare (sampleRate);
    std::size_t position = 0;
    const auto pushSamples = [&] (std::size_t count) {
        for (std::size_t n = 0; n < count; ++n)
        {
            detector.push (loop.left[position], loop.right[position]);
            if (++position == length)
                position = 0;
        }
    };

    // Fill the 30 s history.
    pushSamples (31 * second);

    for (auto _ : state)
    {
        pushSamples (second);
        benchmark::DoNotOptimize (detector.getTempo());
    }

    state.counters["realTimeFactor"] = benchmark::Counter (static_cast<double> (state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bpm"] = detector.getTempo();
}
} // namespace

BENCHMARK (tempoDetectorOneSecond)->Arg (44100)->Arg (48000)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
