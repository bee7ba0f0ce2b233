// The recording's tuning, through the key analyser that estimates it and places its note bands on
// it, fed synthesised pieces played off the 440 Hz grid.
#include "analysis/KeyAnalyser.h"
#include "analysis/KeyRanking.h"
#include "analysis/Synth.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <ostream>
#include <vector>

namespace
{
using synth::Degree;
using synth::Stereo;

const std::vector<Degree> majorCadence { { 0, synth::major }, { 5, synth::major }, { 7, synth::dominantSeventh }, { 0, synth::major } };
const std::vector<Degree> minorCadence { { 0, synth::minor }, { 5, synth::minor }, { 7, synth::major }, { 0, synth::minor } };

Stereo piece (double rate, int tonic, bool minor, double seconds, double cents, double centsPerSecond = 0.0, bool drums = false)
{
    synth::Arrangement style;
    style.cents = cents;
    style.centsPerSecond = centsPerSecond;
    style.drumLevel = drums ? 0.3 : 0.0;
    return synth::progression (rate, synth::inKey (tonic, minor ? minorCadence : majorCadence), seconds, style);
}

// Feeds the audio; calls `step` after every analysis step with the time analysed so far.
template <typename Step>
void feed (KeyAnalyser& analyser, const Stereo& audio, Step&& step)
{
    for (std::size_t i = 0; i < audio.frames(); ++i)
        if (analyser.push (audio.left[i], audio.right[i], i))
            step (static_cast<double> (i + 1) / audio.sampleRate);
}

std::optional<double> tuningOf (const AnalysisSnapshot& s)
{
    return s.hasTuning ? std::optional<double> (s.tuningCents) : std::nullopt;
}

struct OffsetCase
{
    double sampleRate;
    double cents;
    int tonic;
    bool minor;
};

void PrintTo (const OffsetCase& c, std::ostream* os)
{
    *os << c.cents << " cents, " << c.sampleRate << " Hz, " << keyIndex (c.tonic, c.minor);
}

class TuningOffset : public ::testing::TestWithParam<OffsetCase>
{
};

// Offsets across the range recover the offset within 3 cents and the key as if in tune; from a few
// cents out the bands sit on the estimate, closer in they stay on the 440 Hz grid.
TEST_P (TuningOffset, RecoversOffsetAndKey)
{
    const OffsetCase c = GetParam();
    KeyAnalyser analyser;
    ASSERT_TRUE (analyser.prepare (c.sampleRate));
    std::optional<double> afterTwoSeconds;
    feed (analyser, piece (c.sampleRate, c.tonic, c.minor, 24.0, c.cents), [&] (double t) {
        if (t < 2.0)
            afterTwoSeconds = tuningOf (analyser.getSnapshot());
    });

    const AnalysisSnapshot s = analyser.getSnapshot();
    ASSERT_TRUE (s.hasTuning);
    EXPECT_NEAR (s.tuningCents, c.cents, 3.0);
    ASSERT_TRUE (afterTwoSeconds.has_value()) << "settles within the first seconds";
    EXPECT_NEAR (*afterTwoSeconds, c.cents, 3.0);
    EXPECT_EQ (keyIndex (s.candidates[0]), keyIndex (c.tonic, c.minor));
    if (std::abs (c.cents) <= 3.0)
        EXPECT_EQ (analyser.getBandCents(), 0.0);
    else if (std::abs (c.cents) >= 10.0)
        EXPECT_NEAR (analyser.getBandCents(), s.tuningCents, KeyAnalyser::bandStepCents);
}

INSTANTIATE_TEST_SUITE_P (Offsets, TuningOffset,
                          ::testing::Values (OffsetCase { 48000.0, -48.0, 2, false }, OffsetCase { 48000.0, -45.0, 9, true },
                                             OffsetCase { 44100.0, -32.0, 7, false }, OffsetCase { 48000.0, -15.0, 4, true },
                                             OffsetCase { 48000.0, -3.0, 0, false }, OffsetCase { 44100.0, 0.0, 11, true },
                                             OffsetCase { 48000.0, 3.0, 5, true }, OffsetCase { 48000.0, 15.0, 10, false },
                                             OffsetCase { 96000.0, 32.0, 3, true }, OffsetCase { 48000.0, 45.0, 6, false },
                                             OffsetCase { 44100.0, 48.0, 1, true }));

// A tuning on the quarter-tone is reported on the sharp side at every step once settled: C major
// played 50 cents sharp and C# major played 50 cents flat are the same sound, both read as C major
// at +50 cents.
TEST (TuningBoundary, HalfwayIsReportedSharpAtEveryStep)
{
    for (const auto& [tonic, cents] : { std::pair { 0, 50.0 }, std::pair { 1, -50.0 } })
    {
        SCOPED_TRACE (cents);
        KeyAnalyser analyser;
        ASSERT_TRUE (analyser.prepare (48000.0));
        int flatSteps = 0;
        feed (analyser, piece (48000.0, tonic, false, 24.0, cents), [&] (double) {
            if (const auto t = tuningOf (analyser.getSnapshot()); t && *t < 45.0)
                ++flatSteps;
        });
        const AnalysisSnapshot s = analyser.getSnapshot();
        EXPECT_EQ (flatSteps, 0);
        ASSERT_TRUE (s.hasTuning);
        EXPECT_FLOAT_EQ (s.tuningCents, 50.0f);
        EXPECT_EQ (keyIndex (s.candidates[0]), keyIndex (0, false));
    }
}

// A tape that speeds up past the quarter-tone: C major from 30 cents sharp to 70 cents sharp is,
// from +50 on, C# major 50 to 30 cents flat. When the estimate changes side, the evidence so far is
// renamed with the notes, so the key shown names the music as the tuning shown does at every step,
// and the confirmed key stays sure instead of waiting for a minute's evidence to turn over.
TEST (TuningBoundary, KeyAndTuningAgreeAcrossTheQuarterTone)
{
    constexpr double rate = 48000.0, start = 30.0, perSecond = 1.0;
    KeyAnalyser analyser;
    ASSERT_TRUE (analyser.prepare (rate));
    int disagreeing = 0, unsure = 0;
    bool crossed = false;
    feed (analyser, piece (rate, 0, false, 40.0, start, perSecond), [&] (double t) {
        const AnalysisSnapshot s = analyser.getSnapshot();
        if (t < 20.0 || ! s.hasTuning)
            return;
        const int named = s.tuningCents > 0.0f ? 0 : 1;
        crossed = crossed || named == 1;
        disagreeing += keyIndex (s.candidates[0]) != keyIndex (named, false) ? 1 : 0;
        unsure += s.notSureYet ? 1 : 0;
    });
    EXPECT_TRUE (crossed);
    EXPECT_EQ (disagreeing, 0);
    EXPECT_EQ (unsure, 0);
    EXPECT_NEAR (analyser.getSnapshot().tuningCents, start + perSecond * 40.0 - 100.0, perSecond * TuningEstimator::smoothingSeconds + 1.0);
}

// The note bands move onto a detuned recording from its first quarter-second of notes, before the
// tuning is shown (a second): the opening bars are read on the recording's own grid.
TEST (TuningOffsetEarly, BandsMoveBeforeTheTuningIsShown)
{
    constexpr double rate = 44100.0;
    KeyAnalyser analyser;
    ASSERT_TRUE (analyser.prepare (rate));
    double bandsMovedAt = -1.0, shownAt = -1.0;
    feed (analyser, piece (rate, 2, false, 3.0, -32.0), [&] (double t) {
        if (bandsMovedAt < 0.0 && analyser.getBandCents() != 0.0)
            bandsMovedAt = t;
        if (shownAt < 0.0 && analyser.getSnapshot().hasTuning)
            shownAt = t;
    });
    ASSERT_GT (bandsMovedAt, 0.0);
    ASSERT_GT (shownAt, 0.0);
    EXPECT_LT (bandsMovedAt, shownAt - 0.5);
    EXPECT_NEAR (analyser.getBandCents(), -32.0, 3.0);
}

// A tape speeding up by 20 cents over a minute, from 10 cents flat to 10 cents sharp: the estimate
// follows it, behind by the smoothing's lag (the rate times its time constant, 2.7 cents) and no
// more than a cent beyond that.
TEST (TuningDrift, FollowsASlowlySpeedingTape)
{
    constexpr double start = -10.0, perSecond = 20.0 / 60.0;
    KeyAnalyser analyser;
    ASSERT_TRUE (analyser.prepare (48000.0));
    double worst = 0.0;
    feed (analyser, piece (48000.0, 7, false, 60.0, start, perSecond), [&] (double t) {
        if (t < 5.0)
            return;
        const auto estimate = tuningOf (analyser.getSnapshot());
        ASSERT_TRUE (estimate.has_value()) << t;
        worst = std::max (worst, std::abs (*estimate - (start + perSecond * t)));
    });
    EXPECT_LT (worst, perSecond * TuningEstimator::smoothingSeconds + 1.0);
    EXPECT_EQ (keyIndex (analyser.getSnapshot().candidates[0]), keyIndex (7, false));
}

// Noise, drums and silence give no tuning at all (not 0), and leave one already found where it was
// (within half a cent: the first frames after the music still hold some of it).
TEST (TuningWithoutNotes, NoiseDrumsAndSilenceGiveNone)
{
    constexpr double rate = 48000.0;
    Stereo noise (rate, 8.0);
    synth::addNoise (noise, 0.0, 8.0, 0.3);
    Stereo drums (rate, 8.0);
    for (double t = 0.0; t < 8.0; t += 0.5)
    {
        synth::addKick (drums, t, 0.5);
        synth::addHat (drums, t + 0.25, 0.3, static_cast<std::uint32_t> (t * 4.0));
    }
    const Stereo silence (rate, 8.0);
    const std::array<const Stereo*, 3> all { &noise, &drums, &silence };

    for (const Stereo* audio : all)
    {
        KeyAnalyser analyser;
        ASSERT_TRUE (analyser.prepare (rate));
        feed (analyser, *audio, [] (double) {});
        EXPECT_FALSE (analyser.getSnapshot().hasTuning);
        EXPECT_EQ (analyser.getBandCents(), 0.0);
    }

    // 20 cents flat, then each of them: the tuning stays where the music left it.
    for (const Stereo* audio : all)
    {
        KeyAnalyser analyser;
        ASSERT_TRUE (analyser.prepare (rate));
        feed (analyser, piece (rate, 0, false, 8.0, -20.0), [] (double) {});
        const float found = analyser.getSnapshot().tuningCents;
        ASSERT_TRUE (analyser.getSnapshot().hasTuning);
        feed (analyser, *audio, [] (double) {});
        EXPECT_TRUE (analyser.getSnapshot().hasTuning);
        EXPECT_NEAR (analyser.getSnapshot().tuningCents, found, 1.0);
    }
}
} // namespace
