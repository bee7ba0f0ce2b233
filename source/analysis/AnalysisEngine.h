#pragma once

#include "analysis/AnalysisSnapshot.h"
#include "analysis/KeyAnalyser.h"
#include "analysis/SampleQueue.h"
#include "analysis/SampleRates.h"
#include "analysis/TempoDetector.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Both detectors, fed stamped stereo frames in order: one at a time, or in runs of consecutive
// positions, with the same results to the bit. The plug-in's worker thread and the command-line
// analyser share this code, so a file gives the same result as the same audio played through the
// plug-in.
//
// prepare allocates; nothing else does.
class AnalysisEngine
{
public:
    // Sizes both detectors for the rate and resets them. A rate outside the analysis range
    // (SampleRates.h) leaves both unprepared: feed then analyses nothing. Returns whether the rate
    // was taken.
    bool prepare (double newSampleRate);

    // Forgets all evidence (a new generation, a gap in the audio).
    void reset() noexcept;

    // Feeds one frame. A position that does not follow the previous frame's resets both detectors
    // first, so no result mixes audio from both sides of a gap. Returns true when a key analysis
    // step ran: snapshot() then holds a new result to publish.
    bool feed (const QueueFrame& frame) noexcept;

    // Feeds `count` consecutive frames of one channel pair, the first at firstPosition, exactly as
    // `count` calls of feed would (the same gap rule, the same results to the bit), calling
    // onKeyStep() after each key analysis step, when snapshot() holds the new result (or
    // onKeyStep (position) with the position just after the step's last frame). Samples must
    // already be sanitised as the plug-in's queue does, or be any values the detectors accept.
    template <typename OnKeyStep>
    void feedBlock (const float* left, const float* right, std::size_t count, std::uint64_t firstPosition, OnKeyStep&& onKeyStep) noexcept
    {
        if (count == 0)
            return;
        if (havePosition && firstPosition != expectedPosition)
        {
            key.reset();
            tempo.reset();
        }
        expectedPosition = firstPosition + count;
        havePosition = true;

        while (count > 0)
        {
            // Each run ends at the next step of either detector, so that the tempo detector
            // holds what it would after the same sample when the key step's result is read.
            const auto run = std::min ({ count, key.samplesToNextStep(), tempo.samplesToNextFrame() });
            if (run == 0) // unprepared
                return;
            tempo.pushBlock (left, right, run);
            if (key.pushBlock (left, right, run, firstPosition))
            {
                if constexpr (std::is_invocable_v<OnKeyStep, std::uint64_t>)
                    onKeyStep (firstPosition + run);
                else
                    onKeyStep();
            }
            left += run;
            right += run;
            firstPosition += run;
            count -= run;
        }
    }

    // The stream ended: the key analyser's endOfMusic. Returns whether the result changed.
    bool endOfMusic() noexcept { return key.endOfMusic(); }

    // The key analyser's latest result with the tempo detector's current tempo and confidence.
    AnalysisSnapshot snapshot() const noexcept;

    // Frames between two key analysis steps at the prepared rate, to the nearest frame (0 when
    // unprepared).
    std::size_t keyStepSize() const noexcept
    {
        return key.getHopSize() == 0 ? 0 : static_cast<std::size_t> (std::lround (key.getStepSeconds() * key.getSampleRate()));
    }

    // Host tempo (0 = none); any thread.
    void setReferenceTempo (float bpm) noexcept { tempo.setReferenceTempo (bpm); }
    float getReferenceTempo() const noexcept { return tempo.getReferenceTempo(); }

private:
    KeyAnalyser key;
    TempoDetector tempo;
    bool havePosition = false;
    std::uint64_t expectedPosition = 0;
};
