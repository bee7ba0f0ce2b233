/*
 * Checks that the analysis engine's snapshots depend only on the samples and their positions since
 * the last fresh start. Synthetic A minor music is fed to pairs of engines whose snapshots must
 * then be equal: one that met a jump in positions against one that began after it, and one fed by
 * blocks against one fed frame by frame. A further test checks that reset empties the snapshot. An
 * engine is prepared with its rate before any audio goes in.
 */
#include "analysis/AnalysisEngine.h"
#include "analysis/Synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace
{
synth::Stereo music (double rate, double seconds)
{
    // Semitones above the tonic: with tonic 9 these become A minor, D minor, E major and A minor.
    const synth::Degree degrees[] = { { 0, synth::minor }, { 5, synth::minor }, { 7, synth::major }, { 0, synth::minor } };
    synth::Arrangement style;
    style.drumLevel = 0.3;
    return synth::progression (rate, synth::inKey (9, degrees), seconds, style); // A minor with drums
}

// Feeds frames [from, to) of the audio with positions offset by `shift`.
void feed (AnalysisEngine& engine, const synth::Stereo& audio, std::size_t from, std::size_t to, std::uint64_t shift = 0)
{
    for (auto i = from; i < to; ++i)
        engine.feed ({ audio.left[i], audio.right[i], i + shift, 1 });
}

// Compares without tolerance, because the tests claim identical results rather than close ones. A
// NaN in any compared number makes the snapshots differ.
bool same (const AnalysisSnapshot& a, const AnalysisSnapshot& b)
{
    for (std::size_t k = 0; k < keyCount; ++k)
        if (a.candidates[k].root != b.candidates[k].root || a.candidates[k].minor != b.candidates[k].minor
            || a.candidates[k].score != b.candidates[k].score)
            return false;
    return a.confidence == b.confidence && a.bpm == b.bpm && a.bpmConfidence == b.bpmConfidence
           && a.endSeconds == b.endSeconds && a.firstSampleSeconds == b.firstSampleSeconds
           && a.evidenceStartSeconds == b.evidenceStartSeconds && a.notSureYet == b.notSureYet
           && a.hasEvidence == b.hasEvidence;
}
} // namespace

TEST (AnalysisEngine, AGapInPositionsStartsAfreshAsIfTheAudioBeganThere)
{
    const double rate = 44100.0;
    const auto audio = music (rate, 24.0);
    // Frame 264600. The next position fed is 264600 + 88200 = 352800, which is 8.0 s and hence the
    // first sample time expected below.
    const auto gapAt = static_cast<std::size_t> (6 * rate);

    AnalysisEngine withGap, fresh;
    withGap.prepare (rate);
    fresh.prepare (rate);

    // Six seconds, then the positions jump by two seconds.
    feed (withGap, audio, 0, gapAt);
    // Makes sure there was something to forget; otherwise the comparison would prove nothing.
    ASSERT_GT (withGap.snapshot().endSeconds, 5.0);
    feed (withGap, audio, gapAt, audio.frames(), static_cast<std::uint64_t> (2 * rate));
    // The fresh engine gets the same shifted positions, so that the time fields can match as well.
    feed (fresh, audio, gapAt, audio.frames(), static_cast<std::uint64_t> (2 * rate));

    EXPECT_TRUE (same (withGap.snapshot(), fresh.snapshot())) << "nothing from before the gap survives";
    EXPECT_NEAR (withGap.snapshot().firstSampleSeconds, 8.0, 1e-9);
    EXPECT_EQ (withGap.snapshot().candidates[0].root, 9);
    EXPECT_TRUE (withGap.snapshot().candidates[0].minor);
    EXPECT_GT (withGap.snapshot().bpm, 0.0f) << "the tempo is published with the key";
}

TEST (AnalysisEngine, ResetForgetsEverything)
{
    AnalysisEngine engine;
    engine.prepare (48000.0);
    const auto audio = music (48000.0, 8.0);
    feed (engine, audio, 0, audio.frames());
    // Without results before the reset, the zeros expected after it would hold trivially.
    ASSERT_GT (engine.snapshot().endSeconds, 0.0);
    engine.reset();
    const auto s = engine.snapshot();
    EXPECT_EQ (s.endSeconds, 0.0);
    EXPECT_EQ (s.bpm, 0.0f);
    EXPECT_FALSE (s.hasEvidence);
}

TEST (AnalysisEngine, BlocksOfAnySizeGiveWhatFramesGiveToTheBit)
{
    const double rate = 44100.0;
    auto audio = music (rate, 20.0);
    // Values each detector must sanitise its own way.
    constexpr auto inf = std::numeric_limits<float>::infinity();
    // The stride shares no factor with the block sizes above 1 used below, so the odd values fall
    // at changing offsets within the blocks.
    for (std::size_t i = 1000; i + 3 < audio.frames(); i += 7919)
    {
        audio.left[i] = std::numeric_limits<float>::quiet_NaN();
        audio.right[i + 1] = -inf;
        audio.left[i + 2] = 40.0f;
        audio.right[i + 3] = -1.0e30f;
    }
    // Positions jump once, so the gap rule is taken too.
    const auto gapAt = static_cast<std::size_t> (9 * rate) + 3;
    const auto positionOf = [gapAt] (std::size_t i) { return std::uint64_t { i < gapAt ? i : i + 12345 }; };

    AnalysisEngine byFrame;
    byFrame.prepare (rate);
    // The reference: one snapshot for every step, taken as soon as feed reports it.
    std::vector<AnalysisSnapshot> frameSteps;
    for (std::size_t i = 0; i < audio.frames(); ++i)
        if (byFrame.feed ({ audio.left[i], audio.right[i], positionOf (i), 0 }))
            frameSteps.push_back (byFrame.snapshot());
    // Shows that the reference run reached a tempo, so the tempo fields are compared on real
    // values.
    ASSERT_GT (frameSteps.back().bpm, 0.0f);

    for (const std::size_t block : { 1, 3, 512, 4099, 65536 })
    {
        AnalysisEngine byBlock;
        byBlock.prepare (rate);
        std::vector<AnalysisSnapshot> blockSteps;
        for (std::size_t i = 0; i < audio.frames();)
        {
            // Blocks of 512 reach 396800 just before the jump, so n is cut to 103 and the next
            // block starts at the new position.
            auto n = std::min (block, audio.frames() - i);
            if (i < gapAt && i + n > gapAt)
                n = gapAt - i; // a block's positions are consecutive
            // The snapshot is copied in the callback because 65536 frames last about 1.5 s and can
            // hold several steps; reading it after the call would show only the last.
            byBlock.feedBlock (&audio.left[i], &audio.right[i], n, positionOf (i), [&] { blockSteps.push_back (byBlock.snapshot()); });
            i += n;
        }
        // Fatal on a mismatch, as the loop below indexes both lists by the same k.
        ASSERT_EQ (blockSteps.size(), frameSteps.size()) << "blocks of " << block;
        for (std::size_t k = 0; k < frameSteps.size(); ++k)
            ASSERT_TRUE (same (blockSteps[k], frameSteps[k])) << "blocks of " << block << ", step " << k;
        EXPECT_TRUE (same (byBlock.snapshot(), byFrame.snapshot())) << "blocks of " << block;
    }
}
