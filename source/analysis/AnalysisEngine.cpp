/*
 * Runs the key and tempo detectors side by side on one stream of stamped frames and merges their
 * results into one snapshot.
 */
#include "analysis/AnalysisEngine.h"

bool AnalysisEngine::prepare (double newSampleRate)
{
    // Both calls run before their results are combined, so a refusal by one cannot leave the other
    // sized for an earlier rate.
    const bool keyTaken = key.prepare (newSampleRate);
    const bool tempoTaken = tempo.prepare (newSampleRate);
    reset();
    return keyTaken && tempoTaken;
}

void AnalysisEngine::reset() noexcept
{
    key.reset();
    tempo.reset();
    havePosition = false;
}

bool AnalysisEngine::feed (const QueueFrame& frame) noexcept
{
    if (havePosition && frame.samplePosition != expectedPosition)
    {
        key.reset();
        tempo.reset();
    }
    expectedPosition = frame.samplePosition + 1;
    havePosition = true;

    tempo.push (frame.left, frame.right);
    return key.push (frame.left, frame.right, frame.samplePosition);
}

AnalysisSnapshot AnalysisEngine::snapshot() const noexcept
{
    auto s = key.getSnapshot();
    s.bpm = tempo.getTempo();
    s.bpmConfidence = tempo.getConfidence();
    return s;
}
