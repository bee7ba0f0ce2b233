// Both detectors together, as the analysis worker runs them: one second of stereo music (chords,
// bass and drums) at 44.1 and 48 kHz, with the evidence and the tempo history already built up.
// The counter realTimeFactor is audio seconds analysed per CPU second (target: at least 400).

#include "analysis/AnalysisEngine.h"

#include "../../tests/analysis/Synth.h"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace
{
void bothDetectorsOneSecond (benchmark::State& state)
{
    const auto rate = static_cast<double> (state.range (0));
    const std::vector<synth::Chord> chords { synth::minor (9), synth::major (7), synth::major (5), synth::major (4) };
    synth::Arrangement band;
    band.drumLevel = 0.3;
    const auto audio = synth::progression (rate, chords, 40.0, band);

    AnalysisEngine engine;
    engine.prepare (rate);
    // The recording plays in a loop while the position keeps counting, fed in blocks of at most
    // 1024 frames as the worker drains them.
    constexpr std::size_t batch = 1024;
    std::uint64_t position = 0;
    std::size_t i = 0;
    int steps = 0;
    const auto feed = [&] (std::size_t count) {
        while (count > 0)
        {
            const auto n = std::min ({ count, batch, audio.frames() - i });
            engine.feedBlock (audio.left.data() + i, audio.right.data() + i, n, position, [&] { ++steps; });
            position += n;
            count -= n;
            i += n;
            if (i == audio.frames())
                i = 0;
        }
    };
    feed (audio.frames()); // a full 30 s tempo history and steady key evidence

    const auto second = static_cast<std::size_t> (rate);
    for (auto _ : state)
        feed (second);
    benchmark::DoNotOptimize (steps);
    benchmark::DoNotOptimize (engine.snapshot());
    state.counters["realTimeFactor"] = benchmark::Counter (1.0, benchmark::Counter::kIsIterationInvariantRate);
}
} // namespace

BENCHMARK (bothDetectorsOneSecond)->Arg (44100)->Arg (48000)->Unit (benchmark::kMillisecond);
BENCHMARK_MAIN();
