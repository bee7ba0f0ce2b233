// The key analyser runs on the analysis thread, which must never allocate once prepared. The test
// program counts every allocation (support/AllocationCounter).
#include "analysis/KeyAnalyser.h"
#include "analysis/Synth.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <numeric>
#include <string>
#include <vector>

namespace
{
class KeyAnalyserAllocation : public ::testing::TestWithParam<double>
{
};

// Music with bass and drums (bass estimate, notching, chroma, changes, ranking), then noise (the
// flatness gate), then more than a second of silence (forgetting the evidence), then music again;
// a reset in between. Not one allocation after prepare.
TEST_P (KeyAnalyserAllocation, PushingAudioAllocatesNothing)
{
    const double rate = GetParam();
    const std::vector<synth::Chord> chords { synth::minor (9), synth::minor (2), synth::major (4), synth::minor (9) };
    synth::Arrangement band;
    band.drumLevel = 0.3;
    band.secondsPerChord = 1.0;
    synth::Stereo audio = synth::progression (rate, chords, 4.0, band);
    synth::Stereo noise (rate, 1.0);
    synth::addNoise (noise, 0.0, 1.0, 0.2);
    audio.append (noise);
    audio.append (synth::Stereo (rate, 2.0));
    audio.append (synth::progression (rate, chords, 2.0, band));

    KeyAnalyser analyser;
    analyser.prepare (rate);

    int steps = 0;
    bool evidenced = false, forgotten = false;
    const testsupport::AllocationScope before;
    for (int pass = 0; pass < 2; ++pass)
    {
        analyser.reset();
        for (std::size_t i = 0; i < audio.frames(); ++i)
        {
            if (! analyser.push (audio.left[i], audio.right[i], i))
                continue;
            ++steps;
            const bool hasEvidence = analyser.getSnapshot().hasEvidence;
            forgotten = forgotten || (evidenced && ! hasEvidence);
            evidenced = evidenced || hasEvidence;
        }
    }
    const int counted = before.count();

    EXPECT_EQ (counted, 0);
    EXPECT_GT (steps, 100);
    EXPECT_TRUE (evidenced);
    EXPECT_TRUE (forgotten);
    EXPECT_GT (analyser.getChangeCount(), 0);
    const auto& votes = analyser.getBassVotes();
    EXPECT_GT (std::accumulate (votes.begin(), votes.end(), 0.0), 0.0);
}

// Music that comes to rest on the relative key's tonic and stops: the last chord changes the key
// shown, in the step where the silence has lasted a second; the end of a file asks the same again.
// Not one allocation after prepare.
TEST (KeyAnalyserAllocationAtTheEnd, StoppingOnAChordAllocatesNothing)
{
    const double rate = 48000.0;
    synth::Stereo audio = synth::sharedChordLoop (rate, synth::minor (9), 3.0);
    const std::size_t musicEnds = audio.frames();
    audio.append (synth::Stereo (rate, 2.0));

    KeyAnalyser analyser;
    analyser.prepare (rate);

    int shownAtTheStop = -1;
    const testsupport::AllocationScope before;
    for (std::size_t i = 0; i < audio.frames(); ++i)
    {
        const bool wasEvidenced = analyser.getSnapshot().hasEvidence;
        const int wasShown = keyIndex (analyser.getSnapshot().candidates[0]);
        if (analyser.push (audio.left[i], audio.right[i], i) && i >= musicEnds && wasEvidenced && ! analyser.getSnapshot().hasEvidence)
            shownAtTheStop = wasShown;
    }
    const bool atTheEnd = analyser.endOfMusic(); // nothing left to settle: the evidence is gone
    for (std::size_t i = 0; i < musicEnds; ++i)
        analyser.push (audio.left[i], audio.right[i], audio.frames() + i);
    analyser.endOfMusic();
    const int counted = before.count();

    EXPECT_EQ (counted, 0);
    EXPECT_EQ (shownAtTheStop, keyIndex (9, true));
    EXPECT_FALSE (atTheEnd);
    EXPECT_EQ (keyIndex (analyser.getSnapshot().candidates[0]), keyIndex (9, true));
}

INSTANTIATE_TEST_SUITE_P (Rates, KeyAnalyserAllocation,
                          ::testing::Values (8000.0, 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 768000.0),
                          [] (const auto& testInfo) { return std::to_string (static_cast<int> (testInfo.param)) + "Hz"; });
} // namespace
