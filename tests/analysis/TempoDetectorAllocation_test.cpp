// The tempo detector runs on the analysis thread, which must never allocate. This executable
// replaces the global allocation functions to count every allocation.
#include "analysis/TempoDetector.h"

#include "analysis/Synth.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

namespace
{
class TempoDetectorAllocation : public ::testing::TestWithParam<double>
{};

// One detector re-prepared from rate to rate, as the worker does. After prepare: 7 s of a beat at
// 120 BPM (frames, estimates, a published tempo), a host tempo of 60, a reset and 7 s more.
TEST_P (TempoDetectorAllocation, PushingAudioAllocatesNothing)
{
    static TempoDetector detector;
    const double rate = GetParam();

    synth::Stereo beat (rate, 7.0);
    for (double t = 0.0; t < 7.0; t += 0.5)
    {
        synth::addKick (beat, t, 0.5);
        synth::addHat (beat, t + 0.25, 0.3);
    }
    {
        testsupport::AllocationScope preparing;
        detector.prepare (rate);
        EXPECT_GT (preparing.count(), 0) << "the counter sees the detector's buffers";
    }
    detector.setReferenceTempo (0.0f);

    const testsupport::AllocationScope before;
    for (std::size_t i = 0; i < beat.frames(); ++i)
        detector.push (beat.left[i], beat.right[i]);
    const float firstTempo = detector.getTempo();

    detector.setReferenceTempo (60.0f);
    detector.reset();
    for (std::size_t i = 0; i < beat.frames(); ++i)
        detector.push (beat.left[i], beat.right[i]);
    const int during = before.count();

    EXPECT_EQ (during, 0);
    EXPECT_NEAR (firstTempo, 120.0f, 0.2f);
    EXPECT_NEAR (detector.getTempo(), 60.0f, 0.1f);
}

INSTANTIATE_TEST_SUITE_P (Rates, TempoDetectorAllocation,
                          ::testing::Values (8000.0, 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 768000.0),
                          [] (const auto& info) { return std::to_string (static_cast<int> (info.param)); });
} // namespace
