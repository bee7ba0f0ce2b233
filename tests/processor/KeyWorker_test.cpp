// The analysis worker with its real thread: restarts, gaps, overflow, publication and the
// allocation-free loop.
#include "analysis/AnalysisEngine.h"
#include "analysis/FlushToZero.h"
#include "analysis/KeyRanking.h"
#include "analysis/PublishedResults.h"
#include "analysis/Synth.h"
#include "processor/KeyWorker.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
using namespace std::chrono_literals;

// Pushes audio through the worker's queue in host-sized blocks.
struct Feeder
{
    KeyWorker& worker;
    int blockSize = 512;

    void play (const synth::Stereo& audio, std::size_t from = 0, std::size_t to = SIZE_MAX)
    {
        to = std::min (to, audio.frames());
        std::vector<float> l (static_cast<std::size_t> (blockSize)), r (l.size());
        for (auto start = from; start < to; start += static_cast<std::size_t> (blockSize))
        {
            const auto n = std::min (static_cast<std::size_t> (blockSize), to - start);
            std::copy_n (audio.left.begin() + static_cast<std::ptrdiff_t> (start), n, l.begin());
            std::copy_n (audio.right.begin() + static_cast<std::ptrdiff_t> (start), n, r.begin());
            float* channels[2] = { l.data(), r.data() };
            worker.pushBlock (channels, static_cast<int> (n), 2, true);
            waitForSpace();
        }
    }

    // Keeps the queue from overflowing: wait while more than half of it is in use.
    void waitForSpace() const { EXPECT_TRUE (worker.waitUntilQueuedAtMost (worker.getCapacity() / 2)); }

    void drain() const
    {
        EXPECT_TRUE (worker.waitUntilQueuedAtMost (0));
        std::this_thread::sleep_for (20ms); // a restart requested meanwhile is seen
    }
};

synth::Stereo music (double rate, double seconds)
{
    const synth::Degree degrees[] = { { 0, synth::major }, { 5, synth::major }, { 7, synth::major }, { 0, synth::major } };
    const auto chords = synth::inKey (2, degrees); // D major
    return synth::progression (rate, chords, seconds);
}

bool isDefault (const AnalysisSnapshot& s)
{
    return s.endSeconds == 0.0 && ! s.hasEvidence && s.notSureYet;
}
} // namespace

TEST (KeyWorker, PublishesADetectionAndClearsOnRestartAndDiscard)
{
    KeyWorker worker;
    worker.prepare (48000.0);
    EXPECT_TRUE (isDefault (worker.readSnapshot())) << "nothing before the first analysis step";

    Feeder feeder { worker };
    const auto audio = music (48000.0, 20.0);
    feeder.play (audio);
    feeder.drain();

    auto s = worker.readSnapshot();
    EXPECT_NEAR (s.endSeconds, 20.0, 0.1);
    EXPECT_TRUE (s.hasEvidence);
    EXPECT_FALSE (s.notSureYet);
    EXPECT_EQ (s.candidates[0].root, 2);
    EXPECT_FALSE (s.candidates[0].minor);

    // A restart forgets the live result, but the young live result is backed by the confirmed one.
    worker.restartAnalysis();
    feeder.drain();
    s = worker.readSnapshot();
    EXPECT_EQ (s.candidates[0].root, 2) << "the confirmed result survives a restart";
    EXPECT_TRUE (s.hasEvidence);

    // Discarding clears both.
    worker.discardAnalysis();
    feeder.drain();
    EXPECT_TRUE (isDefault (worker.readSnapshot()));
    worker.stopThread (-1);
}

// The worker gathers drained frames into blocks for the engine; what it publishes must be what
// the engine gives frame by frame, whatever the host's block size and however the drains fall.
TEST (KeyWorker, PublishesWhatTheEngineGivesFrameByFrame)
{
    const double rate = 44100.0;
    const auto audio = music (rate, 12.0);

    AnalysisEngine engine;
    engine.prepare (rate);
    PublishedResults expected;
    for (std::size_t i = 0; i < audio.frames(); ++i)
        if (engine.feed ({ audio.left[i], audio.right[i], i, 0 }))
            expected.publish (engine.snapshot());
    const auto e = expected.shown();
    ASSERT_TRUE (e.hasEvidence);

    for (const int blockSize : { 1, 509, 4096 })
    {
        KeyWorker worker;
        worker.prepare (rate);
        Feeder feeder { worker, blockSize };
        feeder.play (audio);
        feeder.drain();
        const auto s = worker.readSnapshot();
        EXPECT_EQ (s.endSeconds, e.endSeconds) << blockSize;
        EXPECT_EQ (s.firstSampleSeconds, e.firstSampleSeconds) << blockSize;
        EXPECT_EQ (s.confidence, e.confidence) << blockSize;
        EXPECT_EQ (s.bpm, e.bpm) << blockSize;
        for (std::size_t k = 0; k < keyCount; ++k)
        {
            EXPECT_EQ (keyIndex (s.candidates[k]), keyIndex (e.candidates[k])) << blockSize << ", rank " << k;
            EXPECT_EQ (s.candidates[k].score, e.candidates[k].score) << blockSize << ", rank " << k;
        }
        worker.stopThread (-1);
    }
}

// "Reset analysis" pressed while the worker is stopped is void once the next run is prepared: it
// must not wipe the first result that run confirms, however late the thread starts.
TEST (KeyWorker, AResetBeforePrepareSparesTheNextRunsConfirmedResult)
{
    KeyWorker worker;
    worker.prepare (48000.0);
    worker.stopThread (-1);
    worker.discardAnalysis();

    worker.prepare (48000.0);
    worker.stopThread (-1); // the thread starts only after the first analysed block
    Feeder feeder { worker };
    const auto audio = music (48000.0, 20.0);
    feeder.play (audio, 0, 512);
    worker.startThread();
    feeder.play (audio, 512);
    feeder.drain();
    ASSERT_FALSE (worker.readSnapshot().notSureYet);

    worker.restartAnalysis(); // the transport stops
    feeder.drain();
    const auto s = worker.readSnapshot();
    EXPECT_TRUE (s.hasEvidence) << "the confirmed result survives the stop";
    EXPECT_EQ (s.candidates[0].root, 2);
    worker.stopThread (-1);
}

TEST (KeyWorker, OverflowDiscardsEverythingQueuedBeforeTheDrop)
{
    KeyWorker worker;
    worker.prepare (48000.0);
    worker.stopThread (-1); // stall the consumer

    const auto audio = music (48000.0, 131073.0 / 48000.0);
    std::vector<float> l (audio.left), r (audio.right);
    float* channels[2] = { l.data(), r.data() };
    worker.pushBlock (channels, static_cast<int> (l.size()), 2, true);
    EXPECT_EQ (worker.getDroppedFrames(), 1u);
    EXPECT_EQ (worker.framesQueuedSincePrepare(), 131072u);

    worker.startThread();
    Feeder { worker }.drain();
    EXPECT_TRUE (isDefault (worker.readSnapshot())) << "all 131072 queued frames carry the old generation";
    EXPECT_EQ (worker.queuedFrames(), 0u) << "all of them were taken";
    worker.stopThread (-1);
}

TEST (KeyWorker, TheLoopAllocatesNothing)
{
    KeyWorker worker;
    worker.prepare (48000.0);
    Feeder feeder { worker };
    const auto audio = music (48000.0, 16.0);
    feeder.play (audio, 0, 48000); // the thread is running and has published
    feeder.drain();

    testsupport::OtherThreadsScope scope;
    feeder.play (audio, 48000);
    worker.restartAnalysis();
    feeder.drain();
    worker.discardAnalysis();
    feeder.drain();
    std::this_thread::sleep_for (30ms); // idle waits too
    EXPECT_EQ (scope.count(), 0);
    EXPECT_GT (worker.readSnapshot().endSeconds, -1.0);
    worker.stopThread (-1);
}

// Denormal arithmetic can cost tens of times more than normal arithmetic: the worker thread
// flushes denormals to zero, where the processor can (the benchmark Denormals_bench measures the
// cost), and the threads that start it keep their own mode.
TEST (KeyWorker, ItsThreadFlushesDenormalsToZero)
{
    const bool callerBefore = ScopedFlushToZero::isActive();
    KeyWorker worker;
    worker.prepare (48000.0);
    for (int i = 0; i < 200 && ! worker.flushesDenormals(); ++i)
        std::this_thread::sleep_for (5ms);
#if BRACKMOOR_FLUSH_TO_ZERO_X86 || BRACKMOOR_FLUSH_TO_ZERO_ARM64
    EXPECT_TRUE (worker.flushesDenormals());
#endif
    EXPECT_EQ (ScopedFlushToZero::isActive(), callerBefore);
}

TEST (ScopedFlushToZero, FlushesWhileItLivesAndRestoresTheModeAfter)
{
#if BRACKMOOR_FLUSH_TO_ZERO_X86 || BRACKMOOR_FLUSH_TO_ZERO_ARM64
    volatile float denormal = 1.0e-39f;
    volatile float small = 1.0e-30f;
    EXPECT_FALSE (ScopedFlushToZero::isActive());
    EXPECT_GT (denormal * 1.0f, 0.0f);
    {
        const ScopedFlushToZero flush;
        EXPECT_TRUE (ScopedFlushToZero::isActive());
        EXPECT_EQ (small * 1.0e-10f, 0.0f) << "a denormal result is flushed";
#if BRACKMOOR_FLUSH_TO_ZERO_X86
        EXPECT_EQ (denormal * 1.0f, 0.0f) << "a denormal input counts as zero";
#endif
        {
            const ScopedFlushToZero nested;
        }
        EXPECT_TRUE (ScopedFlushToZero::isActive());
    }
    EXPECT_FALSE (ScopedFlushToZero::isActive());
    EXPECT_GT (small * 1.0e-10f, 0.0f);
#else
    GTEST_SKIP() << "no flush-to-zero mode on this processor";
#endif
}
