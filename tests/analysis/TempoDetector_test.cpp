#include "analysis/TempoDetector.h"

#include "analysis/Synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{
// A click track: a hi-hat click on every beat, the first beat of each bar at the accent level.
synth::Stereo clickTrack (double sampleRate, double bpm, double seconds, double level = 0.4, double accent = 0.8)
{
    synth::Stereo out (sampleRate, seconds);
    const double beat = 60.0 / bpm;
    std::uint32_t index = 0;
    for (double t = 0.0; t < seconds; t += beat, ++index)
        synth::addHat (out, t, index % 4 == 0 ? accent : level, index);
    return out;
}

// A small band: keys struck on every beat over a four-chord loop, a bass line, kick on beats
// one and three and a hi-hat on the off-beats; one chord per bar.
synth::Stereo bandTrack (double sampleRate, double bpm, double seconds)
{
    const std::vector<synth::Chord> chords { synth::major (0), synth::minor (9), synth::major (5), synth::major (7) };
    synth::Arrangement style;
    style.secondsPerChord = 4.0 * 60.0 / bpm;
    style.drumLevel = 0.3;
    return synth::progression (sampleRate, chords, seconds, style);
}

// Pushes samples [begin, end) and calls onFrame after every analysed frame.
template <typename OnFrame>
std::size_t feed (TempoDetector& detector, const synth::Stereo& signal, std::size_t begin, std::size_t end, OnFrame&& onFrame)
{
    for (std::size_t i = begin; i < end; ++i)
    {
        const auto frames = detector.getFrameCount();
        detector.push (signal.left[i], signal.right[i]);
        if (detector.getFrameCount() != frames)
            onFrame();
    }
    return end;
}

std::size_t feed (TempoDetector& detector, const synth::Stereo& signal, std::size_t begin, std::size_t end)
{
    return feed (detector, signal, begin, end, [] {});
}

// Pushes from position until the next estimate has run (the frame count reaches the next
// multiple of 100); returns the new position. The signal must be long enough.
std::size_t feedToNextEstimate (TempoDetector& detector, const synth::Stereo& signal, std::size_t position)
{
    const auto target = (detector.getFrameCount() / 100 + 1) * 100;
    while (detector.getFrameCount() < target)
    {
        detector.push (signal.left[position], signal.right[position]);
        ++position;
    }
    return position;
}

//==============================================================================
struct SizeCase
{
    double sampleRate, analysisRate;
    std::size_t frameSize, hop;
    double frameRate;
    std::size_t history, autocorrelation, bandLow, bandHigh, halfWidth;
};

std::ostream& operator<< (std::ostream& os, const SizeCase& c) { return os << c.sampleRate << " Hz"; }

class TempoDetectorSizes : public ::testing::TestWithParam<SizeCase>
{};

TEST_P (TempoDetectorSizes, FollowTheAnalysisRate)
{
    const SizeCase& c = GetParam();
    TempoDetector detector;
    detector.prepare (c.sampleRate);

    EXPECT_EQ (detector.getSampleRate(), c.sampleRate);
    EXPECT_EQ (detector.getAnalysisRate(), c.analysisRate);
    EXPECT_EQ (detector.isConverting(), c.analysisRate < c.sampleRate);
    EXPECT_EQ (detector.getFrameSize(), c.frameSize);
    EXPECT_EQ (detector.getHopSize(), c.hop);
    EXPECT_NEAR (detector.getFrameRate(), c.frameRate, 1e-4);
    EXPECT_EQ (detector.getHistoryCapacity(), c.history);
    EXPECT_EQ (detector.getAutocorrelationSize(), c.autocorrelation);
    EXPECT_EQ (detector.getBandLow(), c.bandLow);
    EXPECT_EQ (detector.getBandHigh(), c.bandHigh);
    EXPECT_EQ (detector.getDetrendHalfWidth(), c.halfWidth);
}

// Above 22,050 Hz every rate is converted to it and analysed alike: the hop 110.25 rounds to 110.
// At and below it, the recording's rate is analysed as it is.
INSTANTIATE_TEST_SUITE_P (Rates, TempoDetectorSizes,
                          ::testing::Values (SizeCase { 44100.0, 22050.0, 2048, 110, 200.4545, 6014, 16384, 2, 743, 50 },
                                             SizeCase { 48000.0, 22050.0, 2048, 110, 200.4545, 6014, 16384, 2, 743, 50 },
                                             SizeCase { 32000.0, 22050.0, 2048, 110, 200.4545, 6014, 16384, 2, 743, 50 },
                                             SizeCase { 22050.0, 22050.0, 2048, 110, 200.4545, 6014, 16384, 2, 743, 50 },
                                             SizeCase { 96000.0, 22050.0, 2048, 110, 200.4545, 6014, 16384, 2, 743, 50 },
                                             SizeCase { 16000.0, 16000.0, 2048, 80, 200.0, 6000, 16384, 3, 1023, 50 },
                                             // the edges of the analysis range
                                             SizeCase { 8000.0, 8000.0, 1024, 40, 200.0, 6000, 16384, 3, 511, 50 },
                                             SizeCase { 768000.0, 22050.0, 2048, 110, 200.4545, 6014, 16384, 2, 743, 50 }),
                          [] (const auto& info) { return std::to_string (static_cast<int> (info.param.sampleRate)); });

TEST (TempoDetector, RatesOutsideTheAnalysisRangeLeaveItUnprepared)
{
    TempoDetector unprepared;
    unprepared.push (1.0f, 1.0f);
    EXPECT_EQ (unprepared.getFrameCount(), 0u);

    // 2147483647 Hz from a damaged file header used to size frames beyond any memory.
    for (const double rate : { 0.0, -48000.0, 10.0, 7999.0, 768001.0, 1.0e9, 2147483647.0, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN() })
    {
        TempoDetector detector;
        ASSERT_TRUE (detector.prepare (48000.0));
        EXPECT_FALSE (detector.prepare (rate)) << rate;
        EXPECT_EQ (detector.getFrameSize(), 0u) << rate;
        EXPECT_EQ (detector.getHistoryCapacity(), 0u) << rate;
        for (int i = 0; i < 1000; ++i)
            detector.push (i % 2 == 0 ? 1.0f : -1.0f, 0.5f);
        EXPECT_EQ (detector.getFrameCount(), 0u) << rate;
        EXPECT_EQ (detector.getTempo(), 0.0f) << rate;
    }
}

//==============================================================================
TEST (TempoGrid, HoldsTheTempos85To169_98InStepsOf0_02)
{
    const auto& grid = TempoDetector::tempoGrid();
    ASSERT_EQ (grid.size(), 4250u);

    // Exactly the values of repeated addition in double precision.
    double bpm = 85.0;
    for (const double value : grid)
    {
        EXPECT_EQ (value, bpm);
        bpm += 0.02;
    }
    EXPECT_GE (bpm, 170.0);
    EXPECT_LT (grid.back(), 170.0);
    EXPECT_NEAR (grid.back(), 169.98, 1e-9);
}

struct GridCase
{
    const char* name;
    std::size_t length;
    double (*value) (std::size_t lag);
    double tempo, score;
};

std::ostream& operator<< (std::ostream& os, const GridCase& c) { return os << c.name; }

class TempoGridSearch : public ::testing::TestWithParam<GridCase>
{};

// Synthetic autocorrelations at 200 frames per second, where 120 BPM is a beat of 100 frames.
TEST_P (TempoGridSearch, ScoresTheMetricalComb)
{
    const GridCase& c = GetParam();
    std::vector<float> a (c.length);
    for (std::size_t lag = 0; lag < a.size(); ++lag)
        a[lag] = static_cast<float> (c.value (lag));

    const auto best = TempoDetector::searchGrid (a, 200.0);
    EXPECT_NEAR (best.tempo, c.tempo, 1e-9);
    EXPECT_NEAR (best.score, c.score, 1e-6);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, TempoGridSearch,
    ::testing::Values (
        // Every tempo scores 1 + 1 + 0.5 + 0.5: the lowest of the tied tempos wins.
        GridCase { "Flat", 6000, [] (std::size_t) { return 1.0; }, 85.0, 3.0 },
        // No lag inside the history: every tempo scores 0.
        GridCase { "TooShort", 1, [] (std::size_t) { return 1.0; }, 85.0, 0.0 },
        // Peaks every beat at 120 BPM, troughs on the half beats: beat, two- and four-beat
        // means 1, half-beat mean (−1 + 1 − 1 + 1)/4 = 0.
        GridCase { "Beat", 6000, [] (std::size_t lag) { return std::cos (2.0 * std::numbers::pi * static_cast<double> (lag) / 100.0); },
                   120.0, 2.5 },
        // Peaks every second beat: only the two- and four-beat ratios score.
        GridCase { "TwoBeats", 6000, [] (std::size_t lag) { return std::cos (2.0 * std::numbers::pi * static_cast<double> (lag) / 200.0); },
                   120.0, 1.5 },
        // Short histories: at 120 BPM only lags below n − 1 count, and each ratio averages the
        // harmonics it keeps. n = 500: two-beat 200, 400; four-beat 400. n = 700: two-beat 200,
        // 400, 600; four-beat 400.
        GridCase { "History500", 500, [] (std::size_t lag) { return std::cos (2.0 * std::numbers::pi * static_cast<double> (lag) / 100.0); },
                   120.0, 2.5 },
        GridCase { "History700", 700, [] (std::size_t lag) { return std::cos (2.0 * std::numbers::pi * static_cast<double> (lag) / 100.0); },
                   120.0, 2.5 }),
    [] (const auto& info) { return std::string (info.param.name); });

// The search one tempo at a time as documented, for the exact comparison below.
TempoDetector::GridChoice searchGridOneByOne (const std::vector<float>& a, double frameRate)
{
    const auto lag = [&a] (double u) {
        const auto v = static_cast<std::size_t> (u);
        if (v + 1 >= a.size())
            return std::numeric_limits<double>::quiet_NaN();
        return static_cast<double> (a[v]) + static_cast<double> (a[v + 1] - a[v]) * (u - static_cast<double> (v));
    };
    const auto mean = [] (std::initializer_list<double> values) {
        double sum = 0.0;
        int used = 0;
        for (const double h : values)
        {
            if (std::isnan (h))
                break;
            sum += h;
            ++used;
        }
        return used == 0 ? 0.0 : sum / used;
    };

    TempoDetector::GridChoice best;
    for (const double bpm : TempoDetector::tempoGrid())
    {
        const double p1 = 60.0 * frameRate / bpm, p3 = 3.0 * p1;
        double score = 0.0;
        score += mean ({ lag (p1), lag (2.0 * p1), lag (p3), lag (4.0 * p1) });
        score += mean ({ lag (2.0 * p1), lag (4.0 * p1), lag (2.0 * p3), lag (8.0 * p1) });
        score += 0.5 * mean ({ lag (4.0 * p1), lag (8.0 * p1), lag (4.0 * p3), lag (16.0 * p1) });
        score += 0.5 * mean ({ lag (0.5 * p1), lag (p1), lag (0.5 * p3), lag (2.0 * p1) });
        if (score > best.score)
            best = { bpm, score };
    }
    return best;
}

// The search runs several tempos at a time where the processor allows: its choice and score must
// be those of the search one tempo at a time to the bit, with the history ending at any lag. A
// large last value makes whichever tempo has a lag just inside the history's end win, so that a
// lag wrongly counted as inside or outside changes the choice.
TEST (TempoGridSearch, ChoosesAsTheSearchOneTempoAtATime)
{
    std::mt19937 random (14);
    std::uniform_real_distribution<float> noise (-0.3f, 0.3f);
    for (const bool spikeAtTheEnd : { false, true })
        for (const double frameRate : { 200.0, 44100.0 / 220.0 })
            for (const std::size_t length : { 2u, 3u, 60u, 333u, 1001u, 1500u, 2258u, 2259u, 2260u, 6000u })
            {
                std::vector<float> a (length);
                for (std::size_t lag = 0; lag < length; ++lag)
                    a[lag] = static_cast<float> (0.5 * std::cos (2.0 * std::numbers::pi * static_cast<double> (lag) / 97.3)) + noise (random);
                a[0] = 1.0f;
                if (spikeAtTheEnd)
                    a.back() = 50.0f;

                const auto expected = searchGridOneByOne (a, frameRate);
                const auto best = TempoDetector::searchGrid (a, frameRate);
                EXPECT_EQ (std::bit_cast<std::uint64_t> (best.tempo), std::bit_cast<std::uint64_t> (expected.tempo)) << length << " values at " << frameRate;
                EXPECT_EQ (std::bit_cast<std::uint64_t> (best.score), std::bit_cast<std::uint64_t> (expected.score)) << length << " values at " << frameRate;
            }
}

// Against the plain definition: each value minus the mean of its clipped window, never below 0.
TEST (TempoDetrend, RemovesTheLocalMean)
{
    std::mt19937 engine (11);
    std::exponential_distribution<double> spikes (1.0);
    std::vector<double> history (1000);
    for (std::size_t j = 0; j < history.size(); ++j)
        history[j] = 0.01 * static_cast<double> (j) + spikes (engine);

    for (const std::size_t halfWidth : { 0u, 1u, 49u, 50u, 999u, 5000u })
    {
        std::vector<float> out (history.size(), -1.0f);
        TempoDetector::detrend (history, halfWidth, out);
        for (std::size_t j = 0; j < history.size(); ++j)
        {
            const std::size_t begin = j > halfWidth ? j - halfWidth : 0;
            const std::size_t end = std::min (history.size(), j + halfWidth + 1);
            double sum = 0.0;
            for (std::size_t k = begin; k < end; ++k)
                sum += history[k];
            const double expected = std::max (0.0, history[j] - sum / static_cast<double> (end - begin));
            ASSERT_NEAR (out[j], expected, 1e-5) << "half-width " << halfWidth << ", index " << j;
        }
    }
}

//==============================================================================
TEST (TempoDecision, FloorAndConfidence)
{
    EXPECT_NEAR (TempoDetector::acceptanceFloor (6.0), 0.1837117, 1e-7);
    EXPECT_NEAR (TempoDetector::acceptanceFloor (30.0), 0.0821584, 1e-7);

    const double floor = TempoDetector::acceptanceFloor (12.5);
    const struct
    {
        double timesFloor;
        float confidence;
    } cases[] {
        { 0.5, 0.0f },
        { 1.0, 0.0f },
        { 1.75, 0.25f },
        { 2.5, 0.5f },
        { 4.0, 1.0f },
        { 9.0, 1.0f },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (TempoDetector::confidenceFor (c.timesFloor * floor, floor), c.confidence, 1e-6) << c.timesFloor;
}

TEST (TempoDecision, OctaveNearestTheReference)
{
    const struct
    {
        double best;
        float reference;
        double expected;
    } cases[] {
        { 120.0, 0.0f, 120.0 }, // no reference
        { 120.0, -5.0f, 120.0 },
        { 120.0, std::numeric_limits<float>::quiet_NaN(), 120.0 },
        { 120.0, 118.0f, 120.0 },
        { 120.0, 62.0f, 60.0 },
        { 120.0, 250.0f, 240.0 },
        { 90.0, 175.0f, 180.0 },
        { 160.0, 85.0f, 80.0 },
        { 169.98, 1000.0f, 339.96 },
        { 85.0, 1.0f, 42.5 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (TempoDetector::chooseOctave (c.best, c.reference), c.expected) << c.best << " " << c.reference;
}

// An autocorrelation at 200 frames a second with peaks of the given heights at the given lags in
// beats of `bpm`, shaped like the peak at lag 0 (height 1): falling to 0 over three frames.
std::vector<float> autocorrelationWithPeaks (double bpm, std::initializer_list<std::pair<double, float>> peaks)
{
    std::vector<float> a (3000, 0.0f);
    a[0] = 1.0f;
    a[1] = 2.0f / 3.0f;
    a[2] = 1.0f / 3.0f;
    const double period = 60.0 * 200.0 / bpm;
    for (const auto& [beats, height] : peaks)
    {
        const auto centre = static_cast<long> (std::lround (beats * period));
        for (long d = -2; d <= 2; ++d)
            a[static_cast<std::size_t> (centre + d)] = std::max (a[static_cast<std::size_t> (centre + d)],
                                                                 height * (1.0f - static_cast<float> (std::abs (d)) / 3.0f));
    }
    return a;
}

// The level counted as the beat, from how the grid tempo's pulse divides and groups.
TEST (TempoDecision, TheCountedLevel)
{
    const struct
    {
        const char* what;
        double best;
        std::vector<float> autocorrelation;
        double expected;
    } cases[] {
        { "eighths of a slow beat: undivided, every second one accented", 140.0,
          autocorrelationWithPeaks (140.0, { { 1, 0.3f }, { 2, 0.8f }, { 3, 0.3f }, { 4, 0.8f } }), 70.0 },
        { "the same below the slower levels' range", 110.0,
          autocorrelationWithPeaks (110.0, { { 1, 0.3f }, { 2, 0.8f }, { 3, 0.3f }, { 4, 0.8f } }), 110.0 },
        { "an undivided pulse whose beats are alike (a waltz's quarters)", 150.0,
          autocorrelationWithPeaks (150.0, { { 1, 0.75f }, { 2, 0.75f }, { 3, 0.75f }, { 4, 0.75f } }), 150.0 },
        { "a pulse divided in two", 140.0,
          autocorrelationWithPeaks (140.0, { { 0.5, 0.4f }, { 1, 0.3f }, { 1.5, 0.4f }, { 2, 0.8f }, { 3, 0.3f }, { 4, 0.8f } }), 140.0 },
        { "a pulse divided in three (swing)", 140.0,
          autocorrelationWithPeaks (140.0, { { 1.0 / 3.0, 0.2f }, { 2.0 / 3.0, 0.35f }, { 1, 0.4f }, { 2, 0.8f }, { 3, 0.4f }, { 4, 0.8f } }),
          140.0 },
        { "every second beat of a fast beat that is itself divided", 88.0,
          autocorrelationWithPeaks (88.0, { { 0.25, 0.6f }, { 0.5, 0.6f }, { 0.75, 0.6f }, { 1, 0.8f }, { 2, 0.8f } }), 176.0 },
        { "a fast pulse with nothing beneath it", 88.0,
          autocorrelationWithPeaks (88.0, { { 0.5, 0.6f }, { 1, 0.8f }, { 1.5, 0.6f }, { 2, 0.8f } }), 88.0 },
        { "a divided fast pulse above the faster levels' range", 105.0,
          autocorrelationWithPeaks (105.0, { { 0.25, 0.6f }, { 0.5, 0.6f }, { 0.75, 0.6f }, { 1, 0.8f }, { 2, 0.8f } }), 105.0 },
        { "no history", 140.0, {}, 140.0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (TempoDetector::countedLevel (c.autocorrelation, 200.0, c.best), c.expected) << c.what;
}

// A level once chosen stays while its evidence misses the thresholds by less than the hysteresis,
// and is left when it misses them by more; a level not held needs the thresholds themselves.
TEST (TempoDecision, TheCountedLevelHoldsNearItsThresholds)
{
    const double slack = TempoDetector::levelHysteresis;
    const struct
    {
        const char* what;
        double best;
        std::vector<float> autocorrelation;
        double held, expected;
    } cases[] {
        { "slightly divided eighths of a slow beat, held", 140.0,
          autocorrelationWithPeaks (140.0, { { 0.5, static_cast<float> (TempoDetector::undividedBelow + 0.5 * slack) }, { 1, 0.3f }, { 2, 0.8f } }), 0.5,
          70.0 },
        { "the same, not held", 140.0,
          autocorrelationWithPeaks (140.0, { { 0.5, static_cast<float> (TempoDetector::undividedBelow + 0.5 * slack) }, { 1, 0.3f }, { 2, 0.8f } }), 1.0,
          140.0 },
        { "clearly divided eighths, held", 140.0,
          autocorrelationWithPeaks (140.0, { { 0.5, static_cast<float> (TempoDetector::undividedBelow + 2.0 * slack) }, { 1, 0.3f }, { 2, 0.8f } }), 0.5,
          140.0 },
        { "a fast beat divided a little less than needed, held", 88.0,
          autocorrelationWithPeaks (88.0, { { 0.25, static_cast<float> (TempoDetector::dividedAbove - 0.5 * slack) }, { 0.5, 0.6f }, { 1, 0.8f } }), 2.0,
          176.0 },
        { "the same, not held", 88.0,
          autocorrelationWithPeaks (88.0, { { 0.25, static_cast<float> (TempoDetector::dividedAbove - 0.5 * slack) }, { 0.5, 0.6f }, { 1, 0.8f } }), 1.0,
          88.0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (TempoDetector::countedLevel (c.autocorrelation, 200.0, c.best, c.held), c.expected) << c.what;
}

// The boundary between two octaves is their geometric mean, best/√2 or best·√2. No float lies
// exactly there, so the floats on either side decide: below the lower midpoint the half wins,
// above the upper one the double wins, everything between keeps best.
TEST (TempoDecision, OctaveBoundariesAreTheGeometricMeans)
{
    // The floats just below and just above x.
    const auto floatsAround = [] (long double x) {
        const auto f = static_cast<float> (x);
        return static_cast<long double> (f) < x ? std::pair { f, std::nextafter (f, 1e6f) }
                                                : std::pair { std::nextafter (f, 0.0f), f };
    };

    for (const double best : { 85.0, 100.0, 120.0, 128.0, 150.0, 169.98 })
    {
        const auto [belowLower, aboveLower] = floatsAround (static_cast<long double> (best) / std::numbers::sqrt2_v<long double>);
        EXPECT_EQ (TempoDetector::chooseOctave (best, belowLower), best * 0.5) << best;
        EXPECT_EQ (TempoDetector::chooseOctave (best, aboveLower), best) << best;

        const auto [belowUpper, aboveUpper] = floatsAround (static_cast<long double> (best) * std::numbers::sqrt2_v<long double>);
        EXPECT_EQ (TempoDetector::chooseOctave (best, belowUpper), best) << best;
        EXPECT_EQ (TempoDetector::chooseOctave (best, aboveUpper), best * 2.0) << best;
    }
}

// An exact tie: an infinite reference is infinitely far from all three candidates, and a later
// candidate only wins when strictly closer.
TEST (TempoDecision, ExactTieKeepsTheBestTempo)
{
    EXPECT_EQ (TempoDetector::chooseOctave (120.0, std::numeric_limits<float>::infinity()), 120.0);
    EXPECT_EQ (TempoDetector::chooseOctave (85.0, std::numeric_limits<float>::infinity()), 85.0);
}

//==============================================================================
// At the analysis rate itself, so that frames and hops count the samples pushed.
TEST (TempoFrames, FirstFrameAfterAResetHasNoNovelty)
{
    TempoDetector detector;
    detector.prepare (22050.0);
    const std::size_t nt = detector.getFrameSize(), hop = detector.getHopSize();

    synth::Stereo loud (22050.0, 1.0);
    synth::addNoise (loud, 0.0, 1.0, 0.5);

    for (int round = 0; round < 2; ++round)
    {
        // The first frame comes when the ring is full, then one every hop.
        feed (detector, loud, 0, nt - 1);
        EXPECT_EQ (detector.getFrameCount(), 0u);
        feed (detector, loud, nt - 1, nt);
        ASSERT_EQ (detector.getFrameCount(), 1u);
        EXPECT_EQ (detector.getLatestNovelty(), 0.0f) << "round " << round;

        feed (detector, loud, nt, nt + hop - 1);
        EXPECT_EQ (detector.getFrameCount(), 1u);
        feed (detector, loud, nt + hop - 1, nt + hop);
        ASSERT_EQ (detector.getFrameCount(), 2u);
        EXPECT_GT (detector.getLatestNovelty(), 0.0f);

        // Now loud noise is in the previous levels; a reset must forget them.
        feed (detector, loud, nt + hop, 2 * nt);
        detector.reset();
        EXPECT_EQ (detector.getFrameCount(), 0u);
        EXPECT_EQ (detector.getNoveltyFill(), 0u);
    }
}

// Where the recording is converted, samplesToNextFrame() is exact: one sample fewer completes no
// frame, the last one completes it; pushed in such runs the detector gives what pushing sample by
// sample gives.
TEST (TempoFrames, ConvertedRatesCompleteFramesWhereSamplesToNextFrameSays)
{
    for (const double rate : { 32000.0, 44100.0, 48000.0, 96000.0 })
    {
        const synth::Stereo signal = bandTrack (rate, 120.0, 8.0);
        TempoDetector runs, single;
        ASSERT_TRUE (runs.prepare (rate));
        ASSERT_TRUE (single.prepare (rate));
        ASSERT_TRUE (runs.isConverting()) << rate;

        std::vector<float> noveltyRuns, noveltySingle;
        std::size_t i = 0;
        while (true)
        {
            const std::size_t n = runs.samplesToNextFrame();
            if (i + n > signal.frames())
                break;
            const auto frames = runs.getFrameCount();
            runs.pushBlock (&signal.left[i], &signal.right[i], n - 1);
            ASSERT_EQ (runs.getFrameCount(), frames) << rate << " Hz, sample " << i;
            runs.pushBlock (&signal.left[i + n - 1], &signal.right[i + n - 1], 1);
            ASSERT_EQ (runs.getFrameCount(), frames + 1) << rate << " Hz, sample " << i;
            noveltyRuns.push_back (runs.getLatestNovelty());
            i += n;
        }
        feed (single, signal, 0, i, [&] { noveltySingle.push_back (single.getLatestNovelty()); });
        EXPECT_EQ (noveltyRuns, noveltySingle) << rate;
        EXPECT_GT (noveltyRuns.size(), 1400u) << rate;
        EXPECT_NEAR (runs.getTempo(), 120.0f, 0.5f) << rate;
        EXPECT_EQ (runs.getTempo(), single.getTempo()) << rate;
    }
}

TEST (TempoFrames, NonFiniteSamplesCountAsZeroAndLoudOnesAreLimited)
{
    const synth::Stereo clicks = clickTrack (48000.0, 120.0, 8.0);
    synth::Stereo raw = clicks, clean = clicks;
    const float infinity = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < raw.frames(); i += 997)
    {
        const float bad[] { std::numeric_limits<float>::quiet_NaN(), infinity, -infinity, 1e6f, -40.0f };
        const float good[] { 0.0f, 0.0f, 0.0f, 16.0f, -16.0f };
        const std::size_t k = (i / 997) % 5;
        raw.left[i] = bad[k];
        clean.left[i] = good[k];
        raw.right[(i + 300) % raw.frames()] = bad[4 - k];
        clean.right[(i + 300) % raw.frames()] = good[4 - k];
    }

    TempoDetector a, b;
    a.prepare (48000.0);
    b.prepare (48000.0);
    std::vector<float> noveltyA, noveltyB;
    feed (a, raw, 0, raw.frames(), [&] { noveltyA.push_back (a.getLatestNovelty()); });
    feed (b, clean, 0, clean.frames(), [&] { noveltyB.push_back (b.getLatestNovelty()); });

    EXPECT_EQ (noveltyA, noveltyB);
    EXPECT_GT (a.getTempo(), 0.0f);
    EXPECT_EQ (a.getTempo(), b.getTempo());
    EXPECT_EQ (a.getConfidence(), b.getConfidence());
}

// The flux counts per bin only what rises by more than 0.1 on the compressed scale: a tone
// growing by 8 % per hop (a rise of log 1.08 ≈ 0.077) adds none, one growing by 12 % (0.113)
// adds some in every frame.
TEST (TempoFrames, FluxCountsOnlyRisesAboveTheMargin)
{
    for (const double growth : { 1.08, 1.12 })
    {
        TempoDetector detector;
        detector.prepare (22050.0);
        synth::Stereo tone (22050.0, 0.3);
        const double perSample = std::pow (growth, 1.0 / static_cast<double> (detector.getHopSize()));
        double amplitude = 1e-4;
        for (std::size_t i = 0; i < tone.frames(); ++i, amplitude *= perSample)
            tone.left[i] = tone.right[i] = static_cast<float> (amplitude * std::sin (2.0 * std::numbers::pi * 1000.0 * static_cast<double> (i) / 22050.0));

        float smallest = 1e9f, largest = 0.0f;
        feed (detector, tone, 0, tone.frames(), [&] {
            if (detector.getFrameCount() == 1)
                return;
            smallest = std::min (smallest, detector.getLatestNovelty());
            largest = std::max (largest, detector.getLatestNovelty());
        });

        ASSERT_GT (detector.getFrameCount(), 40u);
        if (growth < 1.1)
            EXPECT_EQ (largest, 0.0f);
        else
            EXPECT_GT (smallest, 0.0f);
    }
}

// The power floor lies 60 dB below the frame's strongest band bin. Under a tone of amplitude
// 0.5, clicks scaled by 0.004 stay below it in every bin and add no flux, although on their own
// they show the tempo; clicks scaled by 0.2 rise above it in enough bins to show the tempo.
TEST (TempoFrames, ChangesSixtyDecibelsBelowTheStrongestBinAddNoFlux)
{
    const synth::Stereo clicks = clickTrack (44100.0, 120.0, 8.0);
    const auto scaled = [&] (float gain, bool withTone) {
        synth::Stereo out = clicks;
        for (std::size_t i = 0; i < out.frames(); ++i)
        {
            out.left[i] *= gain;
            out.right[i] *= gain;
        }
        if (withTone)
            synth::addTone (out, 440.0, 0.0, 8.0, 0.5, synth::sineTimbre());
        return out;
    };

    const struct
    {
        float gain;
        bool withTone;
        bool flux;
    } cases[] {
        { 0.004f, false, true },
        { 0.004f, true, false },
        { 0.2f, true, true },
    };
    for (const auto& c : cases)
    {
        const synth::Stereo signal = scaled (c.gain, c.withTone);
        TempoDetector detector;
        detector.prepare (44100.0);
        float largest = 0.0f;
        feed (detector, signal, 0, signal.frames(), [&] { largest = std::max (largest, detector.getLatestNovelty()); });

        SCOPED_TRACE (testing::Message() << "gain " << c.gain << (c.withTone ? " under the tone" : " alone"));
        if (c.flux)
        {
            EXPECT_NEAR (detector.getTempo(), 120.0f, 0.2f);
        }
        else
        {
            EXPECT_EQ (largest, 0.0f);
            EXPECT_EQ (detector.getTempo(), 0.0f);
        }
    }
}

//==============================================================================
class TempoTiming : public ::testing::TestWithParam<double>
{};

// Tempo and confidence change only at estimates (multiples of 100 frames); the first one that
// publishes is the first with 6 s of novelty; a reset clears them at once and restarts the wait.
TEST_P (TempoTiming, PublishesAfterSixSecondsOfNovelty)
{
    const double rate = GetParam();
    const synth::Stereo clicks = clickTrack (rate, 120.0, 16.0);
    TempoDetector detector;
    detector.prepare (rate);
    detector.setReferenceTempo (118.0f);
    const double needed = 6.0 * detector.getFrameRate();
    const std::uint64_t firstEstimate = (static_cast<std::uint64_t> (std::ceil (needed)) + 99) / 100 * 100;

    std::size_t position = 0;
    for (int round = 0; round < 2; ++round)
    {
        std::uint64_t firstPublished = 0;
        float tempo = 0.0f, confidence = 0.0f;
        position = feed (detector, clicks, position, position + clicks.at (7.5), [&] {
            if (detector.getTempo() == tempo && detector.getConfidence() == confidence)
                return;
            EXPECT_EQ (detector.getFrameCount() % 100, 0u) << "changed between estimates";
            tempo = detector.getTempo();
            confidence = detector.getConfidence();
            if (firstPublished == 0)
                firstPublished = detector.getFrameCount();
        });

        EXPECT_EQ (firstPublished, firstEstimate) << "round " << round;
        EXPECT_NEAR (detector.getTempo(), 120.0f, 0.2f);
        EXPECT_GT (detector.getConfidence(), 0.0f);

        detector.reset();
        EXPECT_EQ (detector.getTempo(), 0.0f);
        EXPECT_EQ (detector.getConfidence(), 0.0f);
        EXPECT_EQ (detector.getReferenceTempo(), 118.0f);
    }
}

// After the last frame whose novelty exceeded 1, a periodic history keeps its tempo for 2 s of
// frames, then the next estimate publishes none. Loud clicks, then clicks so quiet that their
// novelty stays between 1 and 3 (still activity), then silence.
TEST_P (TempoTiming, ForgetsTheTempoTwoSecondsAfterTheLastOnset)
{
    const double rate = GetParam();
    synth::Stereo signal = clickTrack (rate, 120.0, 10.0);
    // Hats synthesised at each rate put different shares of their noise into the flux band.
    const double quiet = rate < 30000.0 ? 4.5e-5 : rate < 46000.0 ? 1.05e-4 : 1.2e-4;
    signal.append (clickTrack (rate, 120.0, 4.0, quiet, quiet));
    signal.append (synth::Stereo (rate, 4.0));

    TempoDetector detector;
    detector.prepare (rate);
    const double timeout = 2.0 * detector.getFrameRate();
    const auto quietFrom = static_cast<std::uint64_t> (10.5 * detector.getFrameRate());

    std::uint64_t lastActive = 0, clearedAt = 0;
    float quietLargest = 0.0f;
    feed (detector, signal, 0, signal.frames(), [&] {
        const auto frame = detector.getFrameCount();
        if (detector.getLatestNovelty() > 1.0f)
            lastActive = frame;
        if (frame > quietFrom)
            quietLargest = std::max (quietLargest, detector.getLatestNovelty());
        if (frame % 100 != 0 || static_cast<double> (detector.getNoveltyFill()) < 6.0 * detector.getFrameRate())
            return;

        const bool timedOut = static_cast<double> (frame - lastActive) > timeout;
        EXPECT_EQ (detector.getTempo() == 0.0f, timedOut) << "frame " << frame << ", last onset " << lastActive;
        if (timedOut && clearedAt == 0)
            clearedAt = frame;
    });

    EXPECT_LT (quietLargest, 3.0f);
    EXPECT_GT (lastActive, static_cast<std::uint64_t> (12.0 * detector.getFrameRate())) << "the quiet clicks count";
    EXPECT_GT (clearedAt, lastActive + static_cast<std::uint64_t> (timeout));
    EXPECT_LE (clearedAt, lastActive + static_cast<std::uint64_t> (timeout) + 100);
    EXPECT_EQ (detector.getConfidence(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P (Rates, TempoTiming, ::testing::Values (22050.0, 44100.0, 48000.0),
                          [] (const auto& info) { return std::to_string (static_cast<int> (info.param)); });

//==============================================================================
struct QuietCase
{
    const char* name;
    synth::Stereo (*make) (double rate, double seconds);
};

std::ostream& operator<< (std::ostream& os, const QuietCase& c) { return os << c.name; }

class TempoWithoutPulse : public ::testing::TestWithParam<QuietCase>
{};

// No estimate publishes a tempo: no activity (silence, a steady tone) or no periodicity that
// clears the floor (noise, hits at random times).
TEST_P (TempoWithoutPulse, PublishesNoTempo)
{
    const synth::Stereo signal = GetParam().make (44100.0, 20.0);
    TempoDetector detector;
    detector.prepare (44100.0);
    int estimates = 0;
    feed (detector, signal, 0, signal.frames(), [&] {
        if (detector.getFrameCount() % 100 != 0)
            return;
        ++estimates;
        EXPECT_EQ (detector.getTempo(), 0.0f) << "frame " << detector.getFrameCount();
        EXPECT_EQ (detector.getConfidence(), 0.0f);
    });
    EXPECT_GT (estimates, 30);
}

INSTANTIATE_TEST_SUITE_P (
    Signals, TempoWithoutPulse,
    ::testing::Values (
        QuietCase { "Silence", [] (double rate, double seconds) { return synth::Stereo (rate, seconds); } },
        QuietCase { "SteadySine", [] (double rate, double seconds) {
                       synth::Stereo out (rate, seconds);
                       synth::addTone (out, 440.0, 0.0, seconds, 0.5, synth::sineTimbre());
                       return out;
                   } },
        QuietCase { "WhiteNoise", [] (double rate, double seconds) {
                       synth::Stereo out (rate, seconds);
                       synth::addNoise (out, 0.0, seconds, 0.3);
                       return out;
                   } }),
    [] (const auto& info) { return std::string (info.param.name); });

// Hi-hats at random times (two a second on average) have no pulse, but a dozen of them in the
// first seconds can line up well enough by chance to clear the floor barely. Over twenty such
// tracks at two rates no estimate is more than 10% confident, and at least three in four publish
// none.
TEST (TempoWithoutPulse, RandomHitsNeverGiveAConfidentTempo)
{
    int estimates = 0, published = 0;
    for (const double rate : { 22050.0, 44100.0 })
        for (std::uint32_t seed = 1; seed <= 20; ++seed)
        {
            synth::Stereo signal (rate, 20.0);
            std::mt19937 engine (seed);
            std::exponential_distribution<double> gap (2.0);
            for (double t = gap (engine); t < 20.0; t += gap (engine))
                synth::addHat (signal, t, 0.6, static_cast<std::uint32_t> (engine()));

            TempoDetector detector;
            detector.prepare (rate);
            feed (detector, signal, 0, signal.frames(), [&] {
                if (detector.getFrameCount() % 100 != 0)
                    return;
                ++estimates;
                published += detector.getTempo() > 0.0f ? 1 : 0;
                EXPECT_LE (detector.getConfidence(), 0.1f) << rate << " Hz, seed " << seed << ", frame " << detector.getFrameCount();
            });
        }
    EXPECT_GT (estimates, 1500);
    EXPECT_LT (published, estimates / 4);
}

//==============================================================================
struct MusicCase
{
    const char* pattern;
    double bpm;
    double sampleRate;
};

std::ostream& operator<< (std::ostream& os, const MusicCase& c)
{
    return os << c.pattern << " at " << c.bpm << " BPM, " << c.sampleRate << " Hz";
}

class TempoOfMusic : public ::testing::TestWithParam<MusicCase>
{};

// 20 s of a pattern: without a host tempo the result is the beat itself, slow beats included
// (the clicks and the band's keys sound on every beat, nothing between them but the band's
// off-beat hi-hat); above the grid the half, since nothing divides those fast beats; with the
// true tempo as the host's, the next estimate gives the true tempo.
TEST_P (TempoOfMusic, FindsTheTempoOrItsOctave)
{
    const MusicCase& c = GetParam();
    const synth::Stereo signal = std::string (c.pattern) == "clicks" ? clickTrack (c.sampleRate, c.bpm, 21.0)
                                                                     : bandTrack (c.sampleRate, c.bpm, 21.0);
    TempoDetector detector;
    detector.prepare (c.sampleRate);
    std::size_t position = feed (detector, signal, 0, signal.at (20.0));

    const double expected = c.bpm >= 170.0 ? 0.5 * c.bpm : c.bpm;
    EXPECT_NEAR (detector.getTempo(), expected, 0.2);
    EXPECT_GT (detector.getConfidence(), 0.5f);

    detector.setReferenceTempo (static_cast<float> (c.bpm));
    position = feedToNextEstimate (detector, signal, position);
    EXPECT_NEAR (detector.getTempo(), c.bpm, 0.2);
}

INSTANTIATE_TEST_SUITE_P (
    Patterns, TempoOfMusic,
    ::testing::ValuesIn ([] {
        std::vector<MusicCase> cases;
        for (const char* pattern : { "clicks", "band" })
            for (const double rate : { 44100.0, 48000.0 })
                for (const double bpm : { 70.0, 84.0, 96.0, 110.0, 123.0, 128.0, 140.0, 155.0, 172.0, 180.0 })
                    cases.push_back ({ pattern, bpm, rate });
        return cases;
    }()),
    [] (const auto& info) {
        return std::string (info.param.pattern) + "_" + std::to_string (static_cast<int> (info.param.bpm)) + "bpm_"
               + std::to_string (static_cast<int> (info.param.sampleRate));
    });

// The host's tempo picks the octave in both directions, follows the host between estimates and
// survives a reset.
TEST (TempoHostReference, PicksTheOctave)
{
    const synth::Stereo signal = bandTrack (48000.0, 120.0, 40.0);
    TempoDetector detector;
    detector.prepare (48000.0);
    std::size_t position = feed (detector, signal, 0, signal.at (15.0));
    EXPECT_NEAR (detector.getTempo(), 120.0f, 0.2f);

    const struct
    {
        float host;
        float expected;
    } cases[] {
        { 60.0f, 60.0f },
        { 240.0f, 240.0f },
        { 100.0f, 120.0f },
        { 80.0f, 60.0f },
        { 175.0f, 240.0f },
        { 0.0f, 120.0f },
    };
    for (const auto& c : cases)
    {
        detector.setReferenceTempo (c.host);
        position = feedToNextEstimate (detector, signal, position);
        EXPECT_NEAR (detector.getTempo(), c.expected, 0.4f) << "host " << c.host;
    }

    detector.setReferenceTempo (60.0f);
    detector.reset();
    feed (detector, signal, position, position + signal.at (7.0));
    EXPECT_NEAR (detector.getTempo(), 60.0f, 0.1f);
}
} // namespace
