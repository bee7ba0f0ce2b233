// Cost of key analysis on one second of stereo music (chords, bass and drums, so that every stage
// runs: both gates pass, the bass is found and notched, chroma accumulates, keys are ranked).
// The counter realTimeFactor is audio seconds analysed per CPU second. keyAnalyserStep times one
// analysis step alone.

#include "analysis/KeyAnalyser.h"

#include "../../tests/analysis/Synth.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
// Sixteen seconds of a minor-key progression with bass and drums, played in a loop.
synth::Stereo music (double sampleRate)
{
    const std::vector<synth::Chord> chords { synth::minor (9), synth::major (7), synth::major (5), synth::major (4) };
    synth::Arrangement band;
    band.drumLevel = 0.3;
    return synth::progression (sampleRate, chords, 16.0, band);
}

void keyAnalyserOneSecond (benchmark::State& state)
{
    const auto sampleRate = static_cast<double> (state.range (0));
    const synth::Stereo audio = music (sampleRate);
    const std::size_t length = audio.frames();
    const auto second = static_cast<std::size_t> (sampleRate);

    KeyAnalyser analyser;
    analyser.prepare (sampleRate);
    std::size_t position = 0;
    std::size_t pushed = 0;
    int steps = 0;
    const auto pushSamples = [&] (std::size_t count) {
        for (std::size_t n = 0; n < count; ++n)
        {
            steps += analyser.push (audio.left[position], audio.right[position],
                                    pushed++)
                         ? 1
                         : 0;
            if (++position == length)
                position = 0;
        }
    };

    // Fill the window and build up some evidence.
    pushSamples (4 * second);
    steps = 0;

    for (auto _ : state)
    {
        pushSamples (second);
        benchmark::DoNotOptimize (analyser.getSnapshot());
    }

    state.counters["realTimeFactor"] = benchmark::Counter (static_cast<double> (state.iterations()), benchmark::Counter::kIsRate);
    state.counters["stepsPerSecond"] = static_cast<double> (steps) / static_cast<double> (state.iterations());
}

void keyAnalyserStep (benchmark::State& state)
{
    const auto sampleRate = static_cast<double> (state.range (0));
    const synth::Stereo audio = music (sampleRate);

    KeyAnalyser analyser;
    analyser.prepare (sampleRate);
    for (std::size_t i = 0; i < 3 * static_cast<std::size_t> (sampleRate); ++i)
        analyser.push (audio.left[i], audio.right[i], i);

    for (auto _ : state)
    {
        analyser.analyse();
        benchmark::DoNotOptimize (analyser.getSnapshot());
    }
}
} // namespace

BENCHMARK (keyAnalyserOneSecond)->Arg (44100)->Arg (48000)->Unit (benchmark::kMillisecond);
BENCHMARK (keyAnalyserStep)->Arg (44100)->Arg (48000)->Arg (96000)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
