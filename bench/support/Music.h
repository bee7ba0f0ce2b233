#pragma once

// The music the speed benchmarks analyse: A minor, i–VII–VI–V at 2.5 s a chord, with the chord
// voice, the bass and drums, in stereo. The same everywhere, so that their figures compare.

#include "../../tests/analysis/Synth.h"

#include <benchmark/benchmark.h>

namespace bench
{
inline synth::Stereo music (double sampleRate, double seconds)
{
    const synth::Degree degrees[] = { { 0, synth::minor }, { 10, synth::major }, { 8, synth::major }, { 7, synth::major } };
    synth::Arrangement style;
    style.secondsPerChord = 2.5;
    style.drumLevel = 0.3;
    return synth::progression (sampleRate, synth::inKey (9, degrees), seconds, style);
}

// The counter realtime_x: seconds of audio analysed per CPU second, each iteration analysing
// `seconds` of audio.
inline void realTimeFactor (benchmark::State& state, double seconds)
{
    state.counters["realtime_x"] = benchmark::Counter (seconds, benchmark::Counter::kIsIterationInvariantRate);
}
} // namespace bench
