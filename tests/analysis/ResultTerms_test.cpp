#include "analysis/ResultTerms.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
TEST (ResultTerms, PercentagesRoundToTheNearestWholeWithTiesToEven)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const struct
    {
        double fraction;
        int percent;
    } cases[] = {
        { 0.125, 12 }, // a tie goes to the even neighbour: the window and the tool both show 12%
        { 0.875, 88 },
        { 0.994, 99 },
        { 0.995, 100 },
        { 0.0049, 0 },
        { 0.5, 50 },
        { 0.0, 0 },
        { 1.0, 100 },
        { -0.2, 0 },
        { 1.7, 100 },
        { nan, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (roundedPercent (c.fraction), c.percent) << c.fraction;
}

TEST (ResultTerms, KeysAreNamedWithSharpsAndTheirRelativeHasTheSameNotes)
{
    const struct
    {
        int root;
        bool minor;
        const char* name;
        const char* relative;
    } cases[] = {
        { 0, false, "C major", "A minor" },
        { 9, true, "A minor", "C major" },
        { 1, false, "C# major", "A# minor" },
        { 6, true, "F# minor", "A major" },
        { 11, false, "B major", "G# minor" },
        { 3, true, "D# minor", "F# major" },
        { 12 + 2, false, "D major", "B minor" },
        { -1, true, "B minor", "D major" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (keyName (c.root, c.minor), c.name);
        const int pitchClass = ((c.root % 12) + 12) % 12;
        const int relative = relativeKey (c.minor ? pitchClass + 12 : pitchClass);
        EXPECT_EQ (keyName (relative % 12, relative >= 12), c.relative) << c.name;
    }
}

TEST (ResultTerms, ATempoIsClearWithinItsRangeAtEnoughConfidence)
{
    const struct
    {
        float bpm, confidence;
        bool clear;
    } cases[] = {
        { 120.0f, 0.2f, true },
        { 120.0f, 0.19f, false },
        { 20.0f, 1.0f, true },
        { 19.9f, 1.0f, false },
        { 400.0f, 1.0f, true },
        { 400.1f, 1.0f, false },
        { 0.0f, 1.0f, false },
        { 96.0f, 0.0f, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (isClearTempo (c.bpm, c.confidence), c.clear) << c.bpm << " BPM at " << c.confidence;
}

TEST (ResultTerms, LinkGroupsGoByLetters)
{
    EXPECT_EQ (groupLetter (1), "A");
    EXPECT_EQ (groupLetter (4), "D");
    EXPECT_EQ (groupLetter (0), "");
    EXPECT_EQ (groupLetter (27), "");
}

TEST (ResultTerms, AResultNeedsAnalysedAudioAndEvidence)
{
    AnalysisSnapshot s;
    EXPECT_FALSE (hasResult (s));
    s.endSeconds = 12.0;
    EXPECT_FALSE (hasResult (s));
    s.hasEvidence = true;
    EXPECT_TRUE (hasResult (s));
}
// A4 and the cents with one decimal each; a sign only on what does not round to 0.0.
TEST (ResultTerms, TuningReadsAsA4AndCents)
{
    EXPECT_EQ (tuningText (-31.4), "A4 = 432.1 Hz (-31.4 cents)");
    EXPECT_EQ (tuningText (50.0), "A4 = 452.9 Hz (+50.0 cents)");
    EXPECT_EQ (tuningText (-50.0), "A4 = 427.5 Hz (-50.0 cents)");
    EXPECT_EQ (tuningText (-0.04), "A4 = 440.0 Hz (0.0 cents)");
    EXPECT_EQ (tuningText (0.0), "A4 = 440.0 Hz (0.0 cents)");
}

} // namespace
