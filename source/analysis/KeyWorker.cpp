#include "analysis/KeyWorker.h"

#include "analysis/FlushToZero.h"

KeyWorker::KeyWorker() : juce::Thread ("Brackmoor Key analysis") {}

KeyWorker::~KeyWorker()
{
    stopThread (-1);
}

void KeyWorker::prepare (double newSampleRate)
{
    stopThread (-1);
    analysing.store (false, std::memory_order_release);
    sampleRate = newSampleRate;
    const bool taken = engine.prepare (newSampleRate);
    prepareQueue (newSampleRate);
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

void KeyWorker::run()
{
    const ScopedFlushToZero flushToZero;
    flushingDenormals.store (ScopedFlushToZero::isActive());

    auto lastGeneration = generation.load();

    while (! threadShouldExit())
    {
        auto r = readIndex.load (std::memory_order_relaxed);
        const auto w = writeIndex.load (std::memory_order_acquire);
        const auto g = generation.load();

        if (g != lastGeneration)
        {
            // A restart: forget the evidence and the live result (and the confirmed one on request).
            engine.reset();
            lastGeneration = g;
            const std::lock_guard lock (snapshotLock);
            results.restart (discardRequested.exchange (false));
        }

        if (r == w)
        {
            wait (5);
            continue;
        }

        for (std::uint32_t taken = 0; taken < maxBatch && r != w; ++taken, ++r)
        {
            const auto frame = frameAt (r);
            if (frame.generation != lastGeneration)
                continue; // queued before the restart (or after one not yet seen)

            if (engine.feed (frame))
                publish (engine.snapshot());
        }

        // The producer sees the freed space once per batch.
        readIndex.store (r, std::memory_order_release);
    }
}
