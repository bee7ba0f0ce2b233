#pragma once

#include "analysis/AnalysisEngine.h"
#include "analysis/AnalysisSnapshot.h"
#include "analysis/PublishedResults.h"
#include "analysis/SampleQueue.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

// The analysis worker: the sample queue that the audio thread fills, and the background thread
// that drains it into the detectors and publishes their results.
class KeyWorker : public juce::Thread
{
public:
    KeyWorker();
    ~KeyWorker() override;

    // Host thread, from prepareToPlay: stops the thread, sizes everything for the rate, clears the
    // queue, the results and any "Reset analysis" still pending, starts a new generation and
    // starts the thread again. At a rate outside
    // the analysis range (SampleRates.h) nothing is sized and the thread stays stopped: audio
    // passes through unanalysed.
    void prepare (double newSampleRate);

    // Any thread: the last prepare took its rate; or it refused the rate, which is then given.
    bool isAnalysing() const noexcept { return analysing.load (std::memory_order_acquire); }
    std::optional<double> refusedSampleRate() const noexcept
    {
        if (! rateRefused.load (std::memory_order_acquire))
            return std::nullopt;
        return refusedRate.load (std::memory_order_acquire);
    }

    //==========================================================================
    // The queue's producer side and counters (SampleQueue.h).

    // Audio thread: sanitises the block in place, meters it and queues it when `analyse` is set.
    void pushBlock (float* const* channels, int numSamples, int numChannels, bool analyse) noexcept
    {
        queue.pushBlock (channels, numSamples, numChannels, analyse);
    }

    // Any thread: forget the evidence gathered so far; discardAnalysis forgets the confirmed
    // result too ("Reset analysis").
    void restartAnalysis() noexcept { queue.restartAnalysis(); }
    void discardAnalysis() noexcept { queue.discardAnalysis(); }

    // Any thread.
    float takeInputPeak() noexcept { return queue.takeInputPeak(); }
    std::uint64_t getDroppedFrames() const noexcept { return queue.getDroppedFrames(); }
    std::uint32_t getCapacity() const noexcept { return queue.getCapacity(); }
    std::uint32_t queuedFrames() const noexcept { return queue.queuedFrames(); }
    std::uint32_t framesQueuedSincePrepare() const noexcept { return queue.framesQueuedSincePrepare(); }
    std::int32_t currentGeneration() const noexcept { return queue.currentGeneration(); }

    // Any thread but the audio thread, for callers that feed audio faster than real time (tools,
    // tests, benchmarks): waits until at most `frames` frames are queued; false when that took
    // longer than `timeout`. Once the queue is empty, every frame taken has been analysed and
    // its results published.
    bool waitUntilQueuedAtMost (std::uint32_t frames, std::chrono::milliseconds timeout = std::chrono::seconds (60)) const;

    //==========================================================================
    // Host tempo from the audio thread (0 = none); the tempo detector uses it to choose an octave.
    void setReferenceTempo (float bpm) noexcept { engine.setReferenceTempo (bpm); }
    float getReferenceTempo() const noexcept { return engine.getReferenceTempo(); }

    // Any thread but the audio thread: a copy of the result to show, the live one or, while that is
    // young and unsure, the last confirmed one.
    AnalysisSnapshot readSnapshot() const;

    // Publishes a result as an analysis step does. Lets tools and tests put a made-up result in
    // front of the processor; any thread but the audio thread.
    void publish (const AnalysisSnapshot& result);

    void run() override;

    // Whether the worker thread, once running, flushes denormals to zero (FlushToZero.h).
    bool flushesDenormals() const noexcept { return flushingDenormals.load(); }

private:
    static constexpr std::uint32_t maxBatch = 1024; // frames drained between two looks at the generation

    SampleQueue queue;
    std::int32_t lastGeneration = 0; // the generation the detectors' evidence belongs to; worker thread, or prepare while it is stopped
    std::atomic<bool> analysing { false };
    std::atomic<bool> flushingDenormals { false };
    std::atomic<bool> rateRefused { false };
    std::atomic<double> refusedRate { 0.0 };
    AnalysisEngine engine; // the key analyser and the tempo detector; worker thread only

    // Drained frames of consecutive positions, gathered so that the engine takes them as one block;
    // worker thread only.
    std::array<float, maxBatch> runLeft {}, runRight {};
    std::uint32_t runLength = 0;
    std::uint64_t runStart = 0;
    void take (const QueueFrame& frame) noexcept;
    void feedRun() noexcept;

    mutable std::mutex snapshotLock; // held only for whole-snapshot copies, never by the audio thread
    PublishedResults results;        // the live and the confirmed snapshot

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KeyWorker)
};
