#include "processor/KeyWorker.h"

#include "analysis/FlushToZero.h"

#include <thread>

KeyWorker::KeyWorker() : juce::Thread ("Brackmoor Key analysis") {}

KeyWorker::~KeyWorker()
{
    stopThread (-1);
}

void KeyWorker::prepare (double newSampleRate)
{
    stopThread (-1);
    analysing.store (false, std::memory_order_release);
    const bool taken = engine.prepare (newSampleRate);
    queue.prepare (newSampleRate);
    lastGeneration = queue.currentGeneration(); // any restart from now on is seen, however late the thread starts
    {
        const std::lock_guard lock (snapshotLock);
        results.restart (true);
    }
    refusedRate.store (newSampleRate, std::memory_order_release);
    rateRefused.store (! taken, std::memory_order_release);
    if (taken)
    {
        startThread();
        analysing.store (true, std::memory_order_release);
    }
}

AnalysisSnapshot KeyWorker::readSnapshot() const
{
    const std::lock_guard lock (snapshotLock);
    return results.shown();
}

void KeyWorker::publish (const AnalysisSnapshot& result)
{
    const std::lock_guard lock (snapshotLock);
    results.publish (result);
}

bool KeyWorker::waitUntilQueuedAtMost (std::uint32_t frames, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (queue.queuedFrames() > frames)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    return true;
}

void KeyWorker::run()
{
    const ScopedFlushToZero flushToZero;
    flushingDenormals.store (ScopedFlushToZero::isActive());

    while (! threadShouldExit())
    {
        // Counted before the generation is read, so that none of these frames is newer than it.
        const auto queued = queue.queuedFrames();
        const auto g = queue.currentGeneration();

        if (g != lastGeneration)
        {
            // A restart: forget the evidence and the live result (and the confirmed one on request).
            engine.reset();
            lastGeneration = g;
            const std::lock_guard lock (snapshotLock);
            results.restart (queue.takeDiscardRequest());
        }

        if (queued == 0)
        {
            wait (5);
            continue;
        }

        // Exactly this many frames are drained: the queue never holds fewer than were counted. The
        // last run is analysed before the drain frees the frames' space, so that an empty queue
        // still means every frame taken has been analysed and published.
        const auto batch = std::min (queued, maxBatch);
        std::uint32_t taken = 0;
        queue.drain (batch, [this, batch, &taken] (const QueueFrame& frame) {
            take (frame);
            if (++taken == batch)
                feedRun();
        });
    }
}

void KeyWorker::take (const QueueFrame& frame) noexcept
{
    if (frame.generation != lastGeneration)
        return; // queued before the restart (or after one not yet seen)

    if (runLength > 0 && frame.samplePosition != runStart + runLength)
        feedRun();
    if (runLength == 0)
        runStart = frame.samplePosition;
    runLeft[runLength] = frame.left;
    runRight[runLength] = frame.right;
    ++runLength;
}

void KeyWorker::feedRun() noexcept
{
    engine.feedBlock (runLeft.data(), runRight.data(), runLength, runStart, [this] { publish (engine.snapshot()); });
    runLength = 0;
}
