#pragma once

#include "analysis/AnalysisSnapshot.h"
#include "analysis/KeyAnalyser.h"
#include "analysis/SampleQueue.h"
#include "analysis/SampleRates.h"
#include "analysis/TempoDetector.h"

#include <cstdint>

// Both detectors, fed one stamped stereo frame at a time in the order the analysis worker uses.
// The plug-in's worker thread and the command-line analyser share this code, so a file gives the
// same result as the same audio played through the plug-in.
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

    // The key analyser's latest result with the tempo detector's current tempo and confidence.
    AnalysisSnapshot snapshot() const noexcept;

    // Host tempo (0 = none); any thread.
    void setReferenceTempo (float bpm) noexcept { tempo.setReferenceTempo (bpm); }
    float getReferenceTempo() const noexcept { return tempo.getReferenceTempo(); }

private:
    double sampleRate = defaultAnalysisRate;
    KeyAnalyser key;
    TempoDetector tempo;
    bool havePosition = false;
    std::uint64_t expectedPosition = 0;
};
