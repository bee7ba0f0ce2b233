#include "analysis/KeyWorker.h"

KeyWorker::KeyWorker() : juce::Thread ("Brackmoor Key analysis") {}

KeyWorker::~KeyWorker()
{
    stopThread (-1);
}

void KeyWorker::prepare (double newSampleRate)
{
    stopThread (-1);
    sampleRate = newSampleRate;
    prepareQueue (newSampleRate);
    {
        const std::lock_guard lock (snapshotLock);
        liveSnapshot = defaultSnapshot();
        confirmedSnapshot = defaultSnapshot();
    }
    startThread();
}

AnalysisSnapshot KeyWorker::readSnapshot() const
{
    const std::lock_guard lock (snapshotLock);
    return selectSnapshot (liveSnapshot, confirmedSnapshot);
}

void KeyWorker::run()
{
    auto lastGeneration = generation.load();

    while (! threadShouldExit())
    {
        auto r = readIndex.load (std::memory_order_relaxed);
        const auto w = writeIndex.load (std::memory_order_acquire);
        const auto g = generation.load();

        if (g != lastGeneration)
        {
            lastGeneration = g;
            const std::lock_guard lock (snapshotLock);
            liveSnapshot = defaultSnapshot();
            if (discardRequested.exchange (false))
                confirmedSnapshot = defaultSnapshot();
        }

        if (r == w)
        {
            wait (5);
            continue;
        }

        for (std::uint32_t taken = 0; taken < maxBatch && r != w; ++taken, ++r)
        {
            const auto& frame = frameAt (r);
            if (frame.generation != lastGeneration)
                continue;
        }

        readIndex.store (r, std::memory_order_release);
    }
}
