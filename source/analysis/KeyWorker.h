#pragma once

#include "analysis/SampleQueue.h"

#include <juce_core/juce_core.h>

#include <atomic>

// The analysis worker: the sample queue that the audio thread fills, and the background thread
// that drains it.
class KeyWorker : public juce::Thread, public SampleQueue
{
public:
    KeyWorker();
    ~KeyWorker() override;

    // Host thread, from prepareToPlay: stops the thread, sizes everything for the rate, clears the
    // queue and the results, starts a new generation and starts the thread again.
    void prepare (double newSampleRate);

    // Host tempo from the audio thread (0 = none); the tempo detector uses it to choose an octave.
    void setReferenceTempo (float bpm) noexcept { referenceTempo.store (bpm, std::memory_order_relaxed); }
    float getReferenceTempo() const noexcept { return referenceTempo.load (std::memory_order_relaxed); }

    double getSampleRate() const noexcept { return sampleRate; }

    void run() override;

    static constexpr std::uint32_t maxBatch = 1024;

private:
    double sampleRate = 48000.0;
    std::atomic<float> referenceTempo { 0.0f };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KeyWorker)
};
