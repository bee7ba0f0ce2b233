#pragma once

#include "analysis/AnalysisEngine.h"
#include "analysis/AnalysisSnapshot.h"
#include "analysis/PublishedResults.h"

#include <cstddef>
#include <cstdint>

// One stream of audio analysed from its start, as a reader of the whole stream sees it: the engine
// fed consecutive runs of frames, each key step's result published as the plug-in's worker
// publishes it. The command-line analyser runs a file through it and the Vamp plug-in the blocks a
// host hands it, so both report the same for the same audio.
//
// prepare allocates; nothing else does.
class StreamAnalysis
{
public:
    // Sizes the engine for the rate and starts afresh. Returns false for a rate outside the
    // analysis range (SampleRates.h): feed then analyses nothing.
    bool prepare (double sampleRate);

    // Starts afresh at position 0: no evidence, nothing published.
    void reset() noexcept;

    // Analyses the next `count` frames of the stream (left and right may be the same channel),
    // calling onKeyStep (frames) after each key analysis step, when shown() holds its result;
    // `frames` is the stream's length at that step.
    template <typename OnKeyStep>
    void feed (const float* left, const float* right, std::size_t count, OnKeyStep&& onKeyStep) noexcept
    {
        engine.feedBlock (left, right, count, position, [&] (std::uint64_t frames) {
            published.publish (engine.snapshot());
            onKeyStep (frames);
        });
        position += count;
    }

    // The stream ends here (the end of a file): the music stopped, and its last chord has its say
    // on the key (KeyAnalyser::endOfMusic), as when it is followed by silence.
    void finish() noexcept
    {
        if (engine.endOfMusic())
            published.publish (engine.snapshot());
    }

    // What the plug-in's window would show after the frames fed so far.
    const AnalysisSnapshot& shown() const noexcept { return published.shown(); }

    // Frames fed since the last reset.
    std::uint64_t framesFed() const noexcept { return position; }

    // Frames between two key analysis steps at the prepared rate (0 when unprepared).
    std::size_t keyStepFrames() const noexcept { return engine.keyStepSize(); }

private:
    AnalysisEngine engine;
    PublishedResults published;
    std::uint64_t position = 0;
};
