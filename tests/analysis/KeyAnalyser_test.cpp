#include "analysis/KeyAnalyser.h"
#include "analysis/PublishedResults.h"
#include "analysis/Synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <numbers>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

namespace
{
using synth::Stereo;

constexpr int pitchA = 9, pitchD = 2;

// Pushes every frame of the buffer, the first one at position firstPosition (in samples).
// Returns the number of analysis steps.
int feed (KeyAnalyser& analyser, const Stereo& audio, std::size_t firstPosition = 0)
{
    int steps = 0;
    for (std::size_t i = 0; i < audio.frames(); ++i)
        steps += analyser.push (audio.left[i], audio.right[i],
                                firstPosition + i)
                     ? 1
                     : 0;
    return steps;
}

// Pushes a steady sine on both channels until `steps` analysis steps have run, without storing
// the signal.
void pushSine (KeyAnalyser& analyser, double hz, double amplitude, int steps)
{
    const double rate = analyser.getSampleRate();
    const std::complex<double> rotation = std::polar (1.0, 2.0 * std::numbers::pi * hz / rate);
    std::complex<double> phase { 1.0, 0.0 };
    std::size_t n = 0;
    for (int done = 0; done < steps; ++n)
    {
        const auto v = static_cast<float> (amplitude * phase.imag());
        phase *= rotation;
        if ((n & 4095) == 0)
            phase /= std::abs (phase);
        if (analyser.push (v, v, n))
            ++done;
    }
}

double hopSeconds (const KeyAnalyser& analyser)
{
    return analyser.getStepSeconds();
}

bool allZero (const std::array<double, 12>& values)
{
    return std::none_of (values.begin(), values.end(), [] (double v) { return std::abs (v) > 0.0; });
}

//==============================================================================
struct BandCase
{
    int midi;
    std::uint64_t loBin, hiBin;
};

struct SizeCase
{
    double sampleRate;
    std::size_t window, hop;
    std::vector<BandCase> bands;
};

void PrintTo (const SizeCase& c, std::ostream* os) { *os << c.sampleRate << " Hz"; }

class KeyAnalyserSizes : public ::testing::TestWithParam<SizeCase>
{
};

// Window, hop and note bands are the same at every rate, sized for the rate the spectra are taken
// at: the known bands, and for every band that it starts where the one below ends (a quarter-tone
// between them), holds its note's frequency and never reaches past the last usable bin.
TEST_P (KeyAnalyserSizes, WindowHopAndNoteBandsAreTheSameAtEveryRate)
{
    const SizeCase& c = GetParam();
    KeyAnalyser analyser;
    analyser.prepare (c.sampleRate);

    EXPECT_EQ (analyser.getWindowSize(), c.window);
    EXPECT_EQ (analyser.getHopSize(), c.hop);
    EXPECT_EQ (analyser.getPower().size(), c.window / 2);

    const auto& bands = analyser.getNoteBands();
    for (const BandCase& b : c.bands)
    {
        const NoteBand& band = bands[static_cast<std::size_t> (b.midi - KeyAnalyser::lowestNote)];
        EXPECT_EQ (band.loBin, b.loBin) << "MIDI " << b.midi;
        EXPECT_EQ (band.hiBin, b.hiBin) << "MIDI " << b.midi;
    }

    const double binHz = KeyAnalyser::analysisRate / static_cast<double> (c.window);
    for (std::size_t k = 0; k < KeyAnalyser::noteCount; ++k)
    {
        const double centre = synth::midiHz (KeyAnalyser::lowestNote + static_cast<double> (k)) / binHz;
        EXPECT_NEAR (bands[k].centreBin, centre, 1e-9) << "note " << k;
        EXPECT_LT (bands[k].centreBin, static_cast<double> (bands[k].hiBin));
        EXPECT_GT (bands[k].centreBin, static_cast<double> (bands[k].loBin) - 1.0);
        EXPECT_LE (bands[k].hiBin, c.window / 2 - 1);
        if (k > 0)
        {
            EXPECT_EQ (bands[k].loBin, bands[k - 1].hiBin) << "note " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, KeyAnalyserSizes,
                          ::testing::Values (SizeCase { 8000.0, 4096, 1024, { { 36, 24, 26 }, { 69, 159, 169 } } },
                                             SizeCase { 22050.0, 4096, 1024, { { 36, 24, 26 }, { 69, 159, 169 } } },
                                             SizeCase { 44100.0, 4096, 1024, { { 36, 24, 26 }, { 69, 159, 169 } } },
                                             SizeCase { 48000.0, 4096, 1024, { { 36, 24, 26 }, { 69, 159, 169 } } },
                                             SizeCase { 96000.0, 4096, 1024, { { 36, 24, 26 }, { 69, 159, 169 } } },
                                             SizeCase { 192000.0, 4096, 1024, { { 36, 24, 26 }, { 69, 159, 169 } } },
                                             SizeCase { 768000.0, 4096, 1024, { { 36, 24, 26 }, { 69, 159, 169 } } }));

TEST (KeyAnalyserLifecycle, RatesOutsideTheAnalysisRangeLeaveItUnprepared)
{
    KeyAnalyser unprepared;
    EXPECT_FALSE (unprepared.push (0.5f, 0.5f, 0.0));

    for (const double rate : { 0.0, -44100.0, 10.0, 7999.0, 768001.0, 1.0e9, 2147483647.0, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN() })
    {
        KeyAnalyser analyser;
        ASSERT_TRUE (analyser.prepare (48000.0));
        EXPECT_FALSE (analyser.prepare (rate)) << rate;
        EXPECT_EQ (analyser.getWindowSize(), 0u) << rate;
        EXPECT_TRUE (analyser.getPower().empty()) << rate;
        EXPECT_FALSE (analyser.push (0.5f, 0.5f, 0)) << rate;
    }

    // The range's edges are taken, and their steps come where samplesToNextStep says, though at
    // 8 kHz a sample can make two of the analysis's.
    for (const double rate : { 8000.0, 768000.0 })
    {
        KeyAnalyser analyser;
        EXPECT_TRUE (analyser.prepare (rate)) << rate;
        EXPECT_EQ (analyser.getWindowSize(), 4096u) << rate;
        std::size_t steps = 0;
        for (std::size_t n = 0; steps < 4;)
        {
            const std::size_t next = analyser.samplesToNextStep();
            for (std::size_t i = 1; i < next; ++i)
                ASSERT_FALSE (analyser.push (0.5f, -0.5f, n++)) << rate;
            ASSERT_TRUE (analyser.push (0.5f, -0.5f, n++)) << rate;
            ++steps;
            if (steps > 1)
                EXPECT_NEAR (static_cast<double> (next) / rate, analyser.getStepSeconds(), 1.0 / rate) << rate;
        }
    }
}

//==============================================================================
class KeyAnalyserRate : public ::testing::TestWithParam<double>
{
protected:
    void SetUp() override { analyser.prepare (GetParam()); }

    std::size_t window() const { return analyser.getWindowSize(); }
    std::size_t hop() const { return analyser.getHopSize(); }
    // The window in samples at the test's rate, to the nearest sample.
    std::size_t windowFrames() const { return framesOf (window()); }
    std::size_t framesOf (std::size_t analysed) const
    {
        return static_cast<std::size_t> (std::lround (static_cast<double> (analysed) * rate() / KeyAnalyser::analysisRate));
    }
    double rate() const { return GetParam(); }

    KeyAnalyser analyser;
};

// The first step runs on the sample that fills the window, the next ones a hop later, in seconds
// the same at every rate (plus the rate conversion's lag of under a millisecond); each on the very
// sample samplesToNextStep announced. Positions come from the pushed samples, also after a reset.
TEST_P (KeyAnalyserRate, StepsRunAtTheFullWindowAndThenEveryHop)
{
    const double windowSeconds = static_cast<double> (window()) / KeyAnalyser::analysisRate;
    for (const std::size_t start : { std::size_t { 0 }, std::size_t { 123457 } })
    {
        analyser.reset();
        std::vector<std::size_t> stepsAt, announced { analyser.samplesToNextStep() };
        for (std::size_t n = 1; stepsAt.size() < 3; ++n)
            if (analyser.push (0.25f, -0.25f, start + n - 1))
            {
                stepsAt.push_back (n);
                announced.push_back (n + analyser.samplesToNextStep());
            }

        EXPECT_EQ (stepsAt, (std::vector<std::size_t> (announced.begin(), announced.end() - 1)));
        EXPECT_GE (static_cast<double> (stepsAt[0]) / rate(), windowSeconds);
        EXPECT_LT (static_cast<double> (stepsAt[0]) / rate(), windowSeconds + 0.001);
        for (std::size_t k = 1; k < stepsAt.size(); ++k)
            EXPECT_NEAR (static_cast<double> (stepsAt[k] - stepsAt[k - 1]) / rate(), hopSeconds (analyser), 1.0 / rate());

        const AnalysisSnapshot& s = analyser.getSnapshot();
        EXPECT_DOUBLE_EQ (s.firstSampleSeconds, static_cast<double> (start) / rate());
        EXPECT_DOUBLE_EQ (s.endSeconds, static_cast<double> (start + stepsAt.back()) / rate());
        EXPECT_DOUBLE_EQ (analyser.getEvidenceStart(), static_cast<double> (start) / rate());
    }
}

// NaN and infinite samples count as 0: a tone with some of them gives exactly the evidence of the
// same tone with zeros in their place.
TEST_P (KeyAnalyserRate, NonFiniteSamplesCountAsZero)
{
    Stereo clean (rate(), 2.0);
    synth::addNote (clean, 57, 0.0, 2.0, 0.3, synth::keysTimbre());
    synth::addNote (clean, 64, 0.0, 2.0, 0.3, synth::keysTimbre());
    Stereo broken = clean;
    const float bad[] { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity() };
    for (std::size_t i = 0; i < clean.frames(); i += 97)
    {
        clean.left[i] = 0.0f;
        clean.right[(i + 50) % clean.frames()] = 0.0f;
        broken.left[i] = bad[i % 3];
        broken.right[(i + 50) % clean.frames()] = bad[(i + 1) % 3];
    }

    KeyAnalyser reference;
    reference.prepare (rate());
    feed (reference, clean);
    feed (analyser, broken);

    EXPECT_TRUE (analyser.getSnapshot().hasEvidence);
    EXPECT_EQ (analyser.getChromaSum(), reference.getChromaSum());
    EXPECT_EQ (analyser.getBassVotes(), reference.getBassVotes());
}

// A pure 440 Hz tone: A4 itself, A3 through its 2nd harmonic and A2 through its 4th make about
// 0.83 of the frame chroma; D3, of which A4 is the 3rd harmonic, the remaining 0.17. There is no
// bass. The first step's chroma sum is the frame chroma itself.
TEST_P (KeyAnalyserRate, PureToneChromaFoldsInItsSubharmonics)
{
    pushSine (analyser, 440.0, 0.5, 1);

    const auto& chroma = analyser.getChromaSum();
    const double total = 1.0 + 0.6 + 0.36 + 0.216;
    EXPECT_NEAR (chroma[pitchA], (1.0 + 0.6 + 0.216) / total, 0.002);
    EXPECT_NEAR (chroma[pitchD], 0.36 / total, 0.002);
    EXPECT_NEAR (std::accumulate (chroma.begin(), chroma.end(), 0.0), 1.0, 1e-9);
    EXPECT_TRUE (allZero (analyser.getBassVotes()));
    EXPECT_TRUE (analyser.getSnapshot().hasEvidence);
}

// Under an unchanging frame chroma c the sum tends to c / (1 − d), d the decay of one hop of a
// 60-second time constant: about 646 c at every rate. Seven time constants bring it within 0.1 %
// of the limit.
TEST_P (KeyAnalyserRate, SteadyChromaSumTendsToItsDecayLimit)
{
    pushSine (analyser, 440.0, 0.5, 1);
    const double frameChroma = analyser.getChromaSum()[pitchA];

    const int steps = static_cast<int> (std::ceil (7.0 * 60.0 / hopSeconds (analyser)));
    pushSine (analyser, 440.0, 0.5, steps);

    const double limit = 646.0;
    EXPECT_NEAR (analyser.getChromaSum()[pitchA] / frameChroma, limit, 0.005 * limit);
    EXPECT_EQ (analyser.getChangeCount(), 0);
}

// A strong 55 Hz tone with four overtones: bass pitch class A. Its overtones stay in the spectrum
// (they are chord tones when the bass plays the chord's root), and the estimate lands within a
// tenth of a bin of 55 Hz.
TEST_P (KeyAnalyserRate, BassVotesForItsPitchClassAndKeepsItsOvertones)
{
    Stereo bass (rate(), 1.0);
    synth::addTone (bass, 55.0, 0.0, 1.0, 0.4, { { 1.0, 0.5, 0.4, 0.3, 0.2 }, 0.0, 1.0, 1.0, 0.0 });
    for (std::size_t i = 0; i < bass.frames(); ++i)
        if (analyser.push (bass.left[i], bass.right[i], i))
            break;

    std::array<double, 12> expectedVotes {};
    expectedVotes[pitchA] = 1.0;
    EXPECT_EQ (analyser.getBassVotes(), expectedVotes);

    const auto power = analyser.getPower();
    const double binHz = KeyAnalyser::analysisRate / static_cast<double> (window());
    const double fundamental = power[static_cast<std::size_t> (std::lround (55.0 / binHz))];
    const std::array<double, 5> levels { 1.0, 0.5, 0.4, 0.3, 0.2 };
    for (int j = 2; j <= 5; ++j)
    {
        const double overtone = power[static_cast<std::size_t> (std::lround (j * 55.0 / binHz))];
        const double expected = levels[static_cast<std::size_t> (j - 1)] * levels[static_cast<std::size_t> (j - 1)];
        EXPECT_NEAR (overtone / fundamental, expected, 0.5 * expected) << "harmonic " << j;
    }

    EXPECT_NEAR (analyser.estimateBassFundamental (binHz), 55.0, 0.1 * binHz);
}

// White noise is far from the flatness limit and a tone at −86 dBFS is below the level gate:
// neither adds evidence, though both age it.
TEST_P (KeyAnalyserRate, NoiseAndNearSilenceAddNoEvidence)
{
    Stereo noise (rate(), 3.0);
    synth::addNoise (noise, 0.0, 3.0, 0.3);
    Stereo quiet (rate(), 3.0);
    synth::addTone (quiet, 440.0, 0.0, 3.0, 5e-5, synth::sineTimbre());

    for (const Stereo* audio : { &noise, &quiet })
    {
        analyser.reset();
        const int steps = feed (analyser, *audio);
        ASSERT_GT (steps, 20);
        EXPECT_FALSE (analyser.getSnapshot().hasEvidence);
        EXPECT_TRUE (allZero (analyser.getChromaSum()));
        EXPECT_TRUE (allZero (analyser.getBassVotes()));
        EXPECT_NEAR (analyser.getSecondsSinceTonal(), steps * hopSeconds (analyser), 1e-9);
        EXPECT_NEAR (analyser.getEvidenceSeconds(), steps * hopSeconds (analyser), 1e-9);
        EXPECT_TRUE (analyser.getSnapshot().notSureYet);
    }
}

// A loop of chords that C major and A minor share (vi IV I V), a chord a second, then the chord the
// music stops on and silence. Once the silence has lasted over a second, a final chord held long
// enough names the key, sure of it, and the evidence goes a step later; what the window shows
// through the silence is that key. A final chord cut short changes nothing.
TEST_P (KeyAnalyserRate, TheChordTheMusicStopsOnSettlesAKeyAndItsRelative)
{
    const struct
    {
        synth::Chord last;
        double seconds;
        int key; // shown once the music stopped; -1: the key shown before
    } endings[] { { synth::minor (9), 3.0, 21 }, { synth::major (0), 3.0, 0 }, { synth::minor (9), 1.0, -1 }, { synth::major (0), 1.0, -1 } };

    bool anyChanged = false;
    for (const auto& ending : endings)
    {
        SCOPED_TRACE (std::string (ending.last.root == 0 ? "C major" : "A minor") + " for " + std::to_string (static_cast<int> (ending.seconds)) + " s");
        Stereo audio = synth::sharedChordLoop (rate(), ending.last, ending.seconds);
        const std::size_t silenceStart = audio.frames();
        audio.append (Stereo (rate(), 2.0));

        analyser.reset();
        PublishedResults published;
        int before = -1;
        bool forgotten = false;
        for (std::size_t i = 0; i < audio.frames(); ++i)
        {
            const AnalysisSnapshot last = analyser.getSnapshot();
            if (! analyser.push (audio.left[i], audio.right[i], i))
                continue;
            published.publish (analyser.getSnapshot());
            if (i < silenceStart)
                before = keyIndex (analyser.getSnapshot().candidates[0]);
            else if (last.hasEvidence && ! analyser.getSnapshot().hasEvidence)
            {
                // The step before forgetting gave the key the music ended in.
                forgotten = true;
                const int expected = ending.key < 0 ? before : ending.key;
                EXPECT_EQ (keyIndex (last.candidates[0]), expected);
                EXPECT_FALSE (last.notSureYet);
                anyChanged = anyChanged || expected != before;
            }
        }
        EXPECT_TRUE (forgotten);
        EXPECT_EQ (keyIndex (published.shown().candidates[0]), ending.key < 0 ? before : ending.key);
    }
    EXPECT_TRUE (anyChanged) << "the loop alone shows the key of both endings";
}

// More than one second of frames below the level gate forgets the evidence, once, and moves its
// start to the end of the analysed audio; the next tonal frame starts new evidence. The rings and
// the first sample's position stay.
TEST_P (KeyAnalyserRate, MoreThanASecondOfSilenceForgetsTheEvidence)
{
    // The music stops abruptly on the step grid, so that the frame before the first silent one
    // ends with a full hop of music; the rate conversion reaches less than 5 ms past it.
    const std::vector<synth::Chord> chords { synth::major (0), synth::major (5), synth::major (7), synth::minor (9) };
    Stereo music = synth::progression (rate(), chords, 7.0);
    music.left.resize (framesOf (window() + 66 * hop()));
    music.right.resize (music.left.size());
    Stereo audio = music;
    audio.append (Stereo (rate(), 3.0));
    audio.append (music);

    const std::size_t silenceStart = music.frames();
    // The first frame wholly inside the silence, and the one after which it has lasted over 1 s.
    const auto firstSilent = silenceStart + windowFrames() + framesOf (55);
    const auto silentFramesToForget = static_cast<std::size_t> (std::floor (1.0 / hopSeconds (analyser))) + 1;
    std::size_t silentFrames = 0;
    bool forgotten = false;

    for (std::size_t i = 0; i < audio.frames(); ++i)
    {
        const bool wasEvidenced = analyser.getSnapshot().hasEvidence;
        const auto before = analyser.getChromaSum();
        if (! analyser.push (audio.left[i], audio.right[i], i + 500))
            continue;

        const AnalysisSnapshot& s = analyser.getSnapshot();
        if (i + 1 < firstSilent || forgotten)
            continue;
        ++silentFrames;
        if (silentFrames < silentFramesToForget)
        {
            EXPECT_TRUE (s.hasEvidence) << "silent frame " << silentFrames;
            EXPECT_FALSE (allZero (analyser.getChromaSum()));
            continue;
        }

        // The step that forgets.
        forgotten = true;
        EXPECT_TRUE (wasEvidenced);
        EXPECT_FALSE (allZero (before));
        EXPECT_FALSE (s.hasEvidence);
        EXPECT_TRUE (allZero (analyser.getChromaSum()));
        EXPECT_TRUE (allZero (analyser.getBassVotes()));
        EXPECT_EQ (analyser.getChangeCount(), 0);
        EXPECT_DOUBLE_EQ (analyser.getEvidenceStart(), s.endSeconds);
        EXPECT_DOUBLE_EQ (s.evidenceStartSeconds, s.endSeconds);
        EXPECT_NEAR (analyser.getEvidenceSeconds(), hopSeconds (analyser), 1e-12);
        EXPECT_GT (analyser.getSecondsSinceTonal(), 1.0);
        EXPECT_TRUE (s.notSureYet);
        EXPECT_DOUBLE_EQ (s.firstSampleSeconds, 500.0 / rate());
    }
    ASSERT_TRUE (forgotten);

    // The music after the silence is evidence again, counted from the forgetting step.
    EXPECT_TRUE (analyser.getSnapshot().hasEvidence);
    EXPECT_FALSE (allZero (analyser.getChromaSum()));
    EXPECT_LT (analyser.getEvidenceSeconds(), music.seconds() + 2.0);
    EXPECT_GT (analyser.getEvidenceStart(), (static_cast<double> (silenceStart) + 500.0) / rate() + 1.0);
}

// Re-striking one chord, another voicing of it, or adding a sixth to it (a frame chroma with a
// cosine of about 0.91 to the triad's) is no change of harmony; the first frame only sets the
// reference.
TEST_P (KeyAnalyserRate, TheSameHarmonyCountsNoChange)
{
    const synth::Timbre organ { { 1.0, 0.5, 0.3, 0.2 }, 0.005, 1.0, 1.0, 0.005 };
    const std::vector<std::vector<int>> voicings { { 60, 64, 67 }, { 64, 67, 72 }, { 60, 64, 67 }, { 60, 64, 67, 69 } };
    Stereo audio (rate(), 15.0);
    for (int i = 0; i < 10; ++i)
        synth::addChord (audio, voicings[static_cast<std::size_t> (i) % voicings.size()], 1.5 * i, 1.5, 0.15, organ);

    feed (analyser, audio);
    EXPECT_TRUE (analyser.getSnapshot().hasEvidence);
    EXPECT_EQ (analyser.getChangeCount(), 0);
}

// Chords with no common note: every switch counts, and no two changes come less than 0.25 s
// apart. When the chords alternate faster than that, the quarter second is what limits the
// count (three hops, the first hop count above 0.25 s at these rates).
TEST_P (KeyAnalyserRate, ChordChangesCountAtMostOncePerQuarterSecond)
{
    const synth::Timbre organ { { 1.0, 0.5, 0.3, 0.2 }, 0.005, 1.0, 1.0, 0.005 };
    const std::vector<std::vector<int>> chords { { 60, 64, 67 }, { 66, 70, 73 } };

    for (const double chordSeconds : { 1.5, 0.2 })
    {
        const int count = chordSeconds > 1.0 ? 10 : 40;
        Stereo audio (rate(), chordSeconds * count);
        for (int i = 0; i < count; ++i)
            synth::addChord (audio, chords[static_cast<std::size_t> (i) % 2], chordSeconds * i, chordSeconds, 0.15, organ);

        analyser.reset();
        std::vector<int> changeSteps;
        std::vector<double> changeTimes;
        int step = 0;
        for (std::size_t i = 0; i < audio.frames(); ++i)
        {
            const int before = analyser.getChangeCount();
            if (! analyser.push (audio.left[i], audio.right[i], i))
                continue;
            ++step;
            ASSERT_LE (analyser.getChangeCount() - before, 1);
            if (analyser.getChangeCount() > before)
            {
                changeSteps.push_back (step);
                changeTimes.push_back (static_cast<double> (i + 1) / rate());
            }
        }

        int closest = std::numeric_limits<int>::max();
        for (std::size_t c = 1; c < changeSteps.size(); ++c)
            closest = std::min (closest, changeSteps[c] - changeSteps[c - 1]);
        EXPECT_GE (closest, 3) << chordSeconds << " s chords";

        if (chordSeconds > 1.0)
        {
            // Each switch is seen within a window length of it.
            for (int s = 1; s < count; ++s)
            {
                const double at = chordSeconds * s;
                const bool seen = std::any_of (changeTimes.begin(), changeTimes.end(), [&] (double t) { return t > at && t <= at + static_cast<double> (window()) / KeyAnalyser::analysisRate + 0.001; });
                EXPECT_TRUE (seen) << "switch at " << at << " s";
            }
        }
        else
        {
            EXPECT_EQ (closest, 3);
            EXPECT_GT (changeSteps.size(), 10u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, KeyAnalyserRate, ::testing::Values (44100.0, 48000.0),
                          [] (const auto& testInfo) { return std::to_string (static_cast<int> (testInfo.param)) + "Hz"; });

//==============================================================================
// estimateBassFundamental on a given spectrum: a flat floor of 1 with one peak. The peak has to
// lie between 28 and 100 Hz and reach ten times the median of the 28..400 Hz bins.
TEST (KeyAnalyserBassEstimate, PeakMustReachTenTimesTheMedian)
{
    KeyAnalyser analyser;
    analyser.prepare (48000.0);
    const double binHz = 48000.0 / 16384.0;

    // The search runs over bins 9 (28 Hz) .. 33; bin 34 is 99.6 Hz but outside.
    struct Case
    {
        std::size_t peakBin;
        double peak;
        bool accepted;
    };
    for (const Case c : { Case { 25, 9.99, false }, Case { 25, 10.0, true }, Case { 25, 1000.0, true },
                          Case { 25, 0.0, false }, Case { 8, 1000.0, false }, Case { 9, 1000.0, true },
                          Case { 33, 1000.0, true }, Case { 34, 1000.0, false } })
    {
        const std::size_t peakBin = c.peakBin;
        const auto power = analyser.getPower();
        std::fill (power.begin(), power.end(), c.peak > 0.0 ? 1.0 : 0.0);
        power[peakBin] = c.peak;

        const double f0 = analyser.estimateBassFundamental (binHz);
        if (! c.accepted)
        {
            EXPECT_EQ (f0, 0.0) << c.peak << " at bin " << peakBin;
            EXPECT_EQ (power[2 * peakBin], c.peak > 0.0 ? 1.0 : 0.0);
            continue;
        }
        // Equal neighbours: the peak bin itself; the spectrum is left as it was.
        EXPECT_DOUBLE_EQ (f0, static_cast<double> (peakBin) * binHz) << c.peak << " at bin " << peakBin;
        EXPECT_EQ (power[peakBin], c.peak);
        for (std::size_t j = 2; j <= 24; ++j)
            ASSERT_EQ (power[j * peakBin], 1.0) << "harmonic " << j;
    }
}

//==============================================================================
// Music made here: a chord voice with twelve harmonics, a bass on E1..D#2 playing the chord's
// root and fifth, kick and hi-hat; four chords of two seconds each, repeated for 40 seconds. The
// cases were checked to give the same key at ±3.5 cents of detuning and another frame alignment.
enum class Heard
{
    key,      // the key of the progression
    relative, // its relative key: the same notes, the other mode
};

struct MusicCase
{
    std::string name;
    std::vector<synth::Degree> degrees;
    int tonic;
    bool minor;
    Heard heard;
};

void PrintTo (const MusicCase& c, std::ostream* os) { *os << c.name; }

const std::vector<synth::Degree> oneFourFiveOne { { 0, synth::major }, { 5, synth::major }, { 7, synth::dominantSeventh }, { 0, synth::major } };
const std::vector<synth::Degree> oneFiveSixFour { { 0, synth::major }, { 7, synth::major }, { 9, synth::minor }, { 5, synth::major } };
const std::vector<synth::Degree> oneSixFourFive { { 0, synth::major }, { 9, synth::minor }, { 5, synth::major }, { 7, synth::major } };
const std::vector<synth::Degree> harmonicMinor { { 0, synth::minor }, { 5, synth::minor }, { 7, synth::major }, { 0, synth::minor } };
const std::vector<synth::Degree> descendingMinor { { 0, synth::minor }, { 10, synth::major }, { 8, synth::major }, { 7, synth::major } };
const std::vector<synth::Degree> aeolianLoop { { 0, synth::minor }, { 8, synth::major }, { 3, synth::major }, { 10, synth::major } };
const std::vector<synth::Degree> naturalMinor { { 0, synth::minor }, { 5, synth::minor }, { 7, synth::minor }, { 0, synth::minor } };

class KeyAnalyserMusic : public ::testing::TestWithParam<std::tuple<MusicCase, double>>
{
};

TEST_P (KeyAnalyserMusic, ChordProgressionWithBassReachesItsKey)
{
    const auto& [c, rate] = GetParam();
    synth::Arrangement band;
    band.drumLevel = 0.3;
    const auto chords = synth::inKey (c.tonic, c.degrees);
    const Stereo audio = synth::progression (rate, chords, 40.0, band);

    KeyAnalyser analyser;
    analyser.prepare (rate);
    feed (analyser, audio);

    const int key = keyIndex (c.tonic, c.minor);
    int expected = key;
    if (c.heard == Heard::relative)
        expected = relativeKey (key);

    const AnalysisSnapshot& s = analyser.getSnapshot();
    EXPECT_TRUE (s.hasEvidence);
    EXPECT_EQ (keyIndex (s.candidates[0]), expected)
        << "heard root " << s.candidates[0].root << (s.candidates[0].minor ? " minor" : " major")
        << ", score " << s.candidates[0].score << ", confidence " << s.confidence;
}

INSTANTIATE_TEST_SUITE_P (
    Progressions, KeyAnalyserMusic,
    ::testing::Combine (
        ::testing::Values (
            MusicCase { "C_I_IV_V7_I", oneFourFiveOne, 0, false, Heard::key },
            MusicCase { "D_I_IV_V7_I", oneFourFiveOne, 2, false, Heard::key },
            MusicCase { "F_I_IV_V7_I", oneFourFiveOne, 5, false, Heard::key },
            MusicCase { "A_I_IV_V7_I", oneFourFiveOne, 9, false, Heard::key },
            MusicCase { "G_I_V_vi_IV", oneFiveSixFour, 7, false, Heard::key },
            MusicCase { "Ab_I_V_vi_IV", oneFiveSixFour, 8, false, Heard::key },
            MusicCase { "Am_i_iv_V_i", harmonicMinor, 9, true, Heard::key },
            MusicCase { "Dm_i_iv_V_i", harmonicMinor, 2, true, Heard::key },
            MusicCase { "Bbm_i_iv_V_i", harmonicMinor, 10, true, Heard::key },
            MusicCase { "Em_i_VII_VI_V", descendingMinor, 4, true, Heard::key },
            MusicCase { "Fsharpm_i_VII_VI_V", descendingMinor, 6, true, Heard::key },
            MusicCase { "Gm_i_VII_VI_V", descendingMinor, 7, true, Heard::key },
            MusicCase { "D_I_vi_IV_V", oneSixFourFive, 2, false, Heard::key },
            MusicCase { "Bb_I_vi_IV_V", oneSixFourFive, 10, false, Heard::key },
            MusicCase { "Am_i_iv_v_i", naturalMinor, 9, true, Heard::key },
            MusicCase { "Bm_i_iv_V_i", harmonicMinor, 11, true, Heard::key },
            // An equal-length loop with no tonic emphasis: three of its four chords hold E flat,
            // the bass dwells on each root alike, and the notes are those of E flat major as much
            // as of C minor, which the counts tip towards E flat major.
            MusicCase { "Cm_i_VI_III_VII", aeolianLoop, 0, true, Heard::relative }),
        ::testing::Values (44100.0, 48000.0)),
    [] (const auto& testInfo) { return std::get<0> (testInfo.param).name + "_" + std::to_string (static_cast<int> (std::get<1> (testInfo.param))); });
} // namespace
