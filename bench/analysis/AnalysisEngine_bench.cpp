// Both detectors together, as the analysis worker runs them: one second of stereo music (chords,
// bass and drums) at 44.1 and 48 kHz, with the evidence and the tempo history already built up.
// The counter realTimeFactor is audio seconds analysed per CPU second (target: at least 100).

#include "analysis/AnalysisEngine.h"

#include "../../tests/analysis/Synth.h"

#include <benchmark/benchmark.h>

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
    // The recording plays in a loop; the position keeps counting. The frame index wraps by a
    // comparison, so that the loop itself costs next to nothing beside the detectors.
    std::uint64_t position = 0;
    std::size_t i = 0;
    const auto feed = [&] (std::size_t count) {
        for (std::size_t n = 0; n < count; ++n, ++position)
        {
            benchmark::DoNotOptimize (engine.feed ({ audio.left[i], audio.right[i], position, 0 }));
            if (++i == audio.frames())
                i = 0;
        }
    };
    feed (audio.frames()); // a full 30 s tempo history and steady key evidence

    const auto second = static_cast<std::size_t> (rate);
    for (auto _ : state)
        feed (second);
    state.counters["realTimeFactor"] = benchmark::Counter (1.0, benchmark::Counter::kIsIterationInvariantRate);
}
} // namespace

BENCHMARK (bothDetectorsOneSecond)->Arg (44100)->Arg (48000)->Unit (benchmark::kMillisecond);
BENCHMARK_MAIN();
