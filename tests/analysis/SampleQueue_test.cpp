#include "analysis/SampleQueue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{
// Everything queued, taken as the analysis thread takes it.
std::vector<QueueFrame> drain (SampleQueue& q)
{
    std::vector<QueueFrame> frames;
    q.drain (q.getCapacity(), [&] (const QueueFrame& f) { frames.push_back (f); });
    return frames;
}

void push (SampleQueue& q, std::vector<float>& left, std::vector<float>* right, bool analyse)
{
    float* channels[2] = { left.data(), right != nullptr ? right->data() : nullptr };
    q.pushBlock (channels, static_cast<int> (left.size()), right != nullptr ? 2 : 1, analyse);
}

std::vector<float> ramp (std::size_t n, float start)
{
    std::vector<float> v (n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = start + static_cast<float> (i);
    return v;
}
} // namespace

TEST (SampleQueue, CapacityIsAtLeastTwoSecondsRoundedUpToAPowerOfTwo)
{
    // Outside the analysis range nothing is queued: a damaged rate used to size up to 2^30 frames.
    const std::pair<double, std::uint32_t> table[] = {
        { 22050, 65536 },
        { 44100, 131072 },
        { 48000, 131072 },
        { 88200, 262144 },
        { 96000, 262144 },
        { 176400, 524288 },
        { 192000, 524288 },
        { 8000, 16384 },
        { 768000, 2097152 },
        { 7999, 0 },
        { 768001, 0 },
        { 2147483647, 0 },
        { 0, 0 },
        { -48000, 0 },
        { std::numeric_limits<double>::quiet_NaN(), 0 },
    };
    for (const auto& [rate, capacity] : table)
    {
        EXPECT_EQ (SampleQueue::capacityFor (rate), capacity) << rate;
        SampleQueue q;
        q.prepare (rate);
        EXPECT_EQ (q.getCapacity(), capacity);
    }
}

class SampleQueueVectors : public ::testing::TestWithParam<bool>
{
};
INSTANTIATE_TEST_SUITE_P (Widths, SampleQueueVectors, ::testing::Bool());

TEST_P (SampleQueueVectors, FramesCarryChannelsPositionsAndGeneration)
{
    SampleQueue q;
    q.prepare (48000);
    q.useWideVectors (GetParam());
    const auto g0 = q.currentGeneration();

    auto mono = ramp (4, 1.0f);
    push (q, mono, nullptr, true);
    auto left = ramp (13, 10.0f), right = ramp (13, -10.0f);
    push (q, left, &right, true);

    const auto frames = drain (q);
    ASSERT_EQ (frames.size(), 17u);
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        EXPECT_EQ (frames[i].samplePosition, i);
        EXPECT_EQ (frames[i].generation, g0 + 1) << "one new generation at the analysis start";
    }
    EXPECT_EQ (frames[2].left, 3.0f);
    EXPECT_EQ (frames[2].right, 3.0f) << "mono input is queued with right = left";
    for (std::size_t i = 4; i < frames.size(); ++i)
    {
        EXPECT_EQ (frames[i].left, 6.0f + static_cast<float> (i));
        EXPECT_EQ (frames[i].right, -14.0f + static_cast<float> (i));
    }
}

TEST_P (SampleQueueVectors, NonFiniteSamplesBecomeZeroInTheBufferAndTheQueue)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Specials at every position of a vector step and in the scalar tail.
    const std::vector<float> left { 0.5f, nan, -inf, 1e-40f, 0.125f, 0.25f, -0.0f, nan, 0.75f };
    const std::vector<float> right { inf, -0.25f, std::numeric_limits<float>::signaling_NaN(), -2.0f, 0.0f, nan, 1.0f, 0.5f, -inf };
    const std::vector<float> cleanLeft { 0.5f, 0.0f, 0.0f, 1e-40f, 0.125f, 0.25f, -0.0f, 0.0f, 0.75f };
    const std::vector<float> cleanRight { 0.0f, -0.25f, 0.0f, -2.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.0f };

    for (const bool analyse : { true, false })
    {
        SampleQueue q;
        q.prepare (48000);
        q.useWideVectors (GetParam());
        auto l = left, r = right;
        push (q, l, &r, analyse);

        EXPECT_EQ (l, cleanLeft) << "denormals and signed zeros pass unchanged";
        EXPECT_EQ (r, cleanRight);
        EXPECT_EQ (std::signbit (l[6]), true);
        EXPECT_EQ (q.takeInputPeak(), 2.0f);

        const auto frames = drain (q);
        ASSERT_EQ (frames.size(), analyse ? left.size() : 0u);
        for (std::size_t i = 0; i < frames.size(); ++i)
        {
            EXPECT_EQ (frames[i].left, cleanLeft[i]);
            EXPECT_EQ (frames[i].right, cleanRight[i]);
        }
    }
}

TEST (SampleQueue, WithoutAnalysisNothingIsQueuedButPositionAndPeakAdvance)
{
    SampleQueue q;
    q.prepare (48000);
    const auto g0 = q.currentGeneration();

    auto block = ramp (100, -50.0f);
    push (q, block, nullptr, false);
    EXPECT_EQ (q.queuedFrames(), 0u);
    EXPECT_EQ (q.currentGeneration(), g0);
    EXPECT_EQ (q.takeInputPeak(), 50.0f);
    EXPECT_EQ (q.takeInputPeak(), 0.0f) << "the peak is taken once";

    for (int i = 0; i < 2; ++i)
    {
        auto more = ramp (10, 0.0f);
        push (q, more, nullptr, true);
    }
    EXPECT_EQ (q.currentGeneration(), g0 + 1) << "only the first analysed block starts a generation";
    const auto frames = drain (q);
    ASSERT_EQ (frames.size(), 20u);
    EXPECT_EQ (frames.front().samplePosition, 100u) << "positions count the unanalysed block too";
}

TEST (SampleQueue, AFullQueueDropsCountsAndRestarts)
{
    SampleQueue q;
    q.prepare (48000);
    const auto g0 = q.currentGeneration();

    auto block = std::vector<float> (131073, 0.25f);
    push (q, block, nullptr, true);

    EXPECT_EQ (q.queuedFrames(), 131072u);
    EXPECT_EQ (q.getDroppedFrames(), 1u);
    EXPECT_EQ (q.currentGeneration(), g0 + 2) << "one for the start, one after the drop";
    EXPECT_EQ (block.back(), 0.25f) << "dropping never touches the audio";

    auto next = std::vector<float> (10, 0.5f);
    push (q, next, nullptr, true);
    EXPECT_EQ (q.getDroppedFrames(), 11u);
    EXPECT_EQ (q.currentGeneration(), g0 + 3);
}

TEST_P (SampleQueueVectors, RingAndFreeRunningIndicesWrap)
{
    SampleQueue q;
    // Start just below the 32-bit wrap and off the ring's slot 0.
    const std::uint32_t nearWrap = 0xffffffffu - 1000u;
    q.prepare (22050, nearWrap);
    q.useWideVectors (GetParam());

    std::uint64_t expected = 0;
    for (int round = 0; round < 5; ++round)
    {
        auto block = ramp (50001, static_cast<float> (expected)); // odd, so the ring wraps at every offset mod 4
        push (q, block, nullptr, true);
        const auto frames = drain (q);
        ASSERT_EQ (frames.size(), 50001u);
        for (const auto& f : frames)
        {
            ASSERT_EQ (f.samplePosition, expected);
            ASSERT_EQ (f.left, static_cast<float> (expected));
            ASSERT_EQ (f.generation, q.currentGeneration());
            ++expected;
        }
    }
    EXPECT_EQ (q.getDroppedFrames(), 0u);
    EXPECT_EQ (q.framesQueuedSincePrepare(), 5u * 50001u);
}

TEST (SampleQueue, BeforePrepareSamplesAreSanitisedButNotQueued)
{
    SampleQueue q;
    std::vector<float> block { std::numeric_limits<float>::quiet_NaN(), 0.75f };
    push (q, block, nullptr, true);
    EXPECT_EQ (block[0], 0.0f);
    EXPECT_EQ (q.queuedFrames(), 0u);
    EXPECT_EQ (q.getDroppedFrames(), 0u);
    EXPECT_EQ (q.takeInputPeak(), 0.75f);
}

TEST (SampleQueue, DiscardFlagsTheConfirmedResultBeforeTheRestart)
{
    SampleQueue q;
    const auto g0 = q.currentGeneration();
    q.restartAnalysis();
    EXPECT_FALSE (q.takeDiscardRequest());
    q.discardAnalysis();
    EXPECT_EQ (q.currentGeneration(), g0 + 2);
    EXPECT_TRUE (q.takeDiscardRequest());
    EXPECT_FALSE (q.takeDiscardRequest()) << "a request is taken once";

    // A reset pressed while nothing drains the queue is void once the next run is prepared.
    q.discardAnalysis();
    q.prepare (48000);
    EXPECT_EQ (q.currentGeneration(), g0 + 4);
    EXPECT_FALSE (q.takeDiscardRequest());
}
