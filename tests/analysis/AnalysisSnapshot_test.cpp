/*
 * Pins down the values of an empty analysis snapshot and the rule that chooses between a live and
 * a confirmed one. The selection test builds both snapshots from a table row, starting from the
 * default, and checks which of the two selectSnapshot returns.
 */
#include "analysis/AnalysisSnapshot.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

TEST (AnalysisSnapshot, DefaultIsEmptyUnsureAndAllCMajor)
{
    const AnalysisSnapshot s = defaultSnapshot();

    for (const KeyCandidate& c : s.candidates)
    {
        EXPECT_EQ (c.root, 0);
        EXPECT_FALSE (c.minor);
        EXPECT_EQ (c.score, 0.0f);
    }
    EXPECT_EQ (s.confidence, 0.0f);
    EXPECT_EQ (s.bpm, 0.0f);
    EXPECT_EQ (s.bpmConfidence, 0.0f);
    EXPECT_EQ (s.firstSampleSeconds, 0.0);
    EXPECT_EQ (s.endSeconds, 0.0);
    EXPECT_EQ (s.evidenceStartSeconds, 0.0);
    // Unsure and without evidence, so an untouched live snapshot gives way to a confirmed one that
    // has evidence.
    EXPECT_TRUE (s.notSureYet);
    EXPECT_FALSE (s.hasEvidence);
    EXPECT_FALSE (s.relativeClose);
}

namespace
{
enum class Pick
{
    live,
    confirmed
};

struct SelectionCase
{
    const char* name;
    bool liveHasEvidence;
    bool liveNotSure;
    // Seconds between the start of the evidence and the end of the analysed audio.
    double liveEvidenceAge;
    bool confirmedHasEvidence;
    Pick expected;
};

// Lets GoogleTest print a failing case by its name instead of its raw bytes.
std::ostream& operator<< (std::ostream& os, const SelectionCase& c)
{
    return os << c.name;
}

class SnapshotSelection : public ::testing::TestWithParam<SelectionCase>
{};
} // namespace

TEST_P (SnapshotSelection, PicksLiveOrConfirmed)
{
    const SelectionCase& c = GetParam();

    // The live analysis was reset well after the plug-in started and its evidence began later
    // still, so only endSeconds - evidenceStartSeconds measures the evidence age.
    AnalysisSnapshot live = defaultSnapshot();
    live.hasEvidence = c.liveHasEvidence;
    live.notSureYet = c.liveNotSure;
    live.firstSampleSeconds = 12.0;
    live.evidenceStartSeconds = 40.0;
    // For an age of 3 the end is 43 s. Measured from the first sample at 12 s the age would be 31
    // s, past the 15 s limit, and the young unsure cases would wrongly pick live.
    live.endSeconds = live.evidenceStartSeconds + c.liveEvidenceAge;

    AnalysisSnapshot confirmed = defaultSnapshot();
    confirmed.hasEvidence = c.confirmedHasEvidence;
    confirmed.notSureYet = false;
    confirmed.bpm = 120.0f;
    confirmed.endSeconds = 30.0;

    const AnalysisSnapshot& picked = selectSnapshot (live, confirmed);
    // Compares addresses: the function has to return a reference to one of its arguments, not to a
    // copy with equal values.
    EXPECT_EQ (&picked, c.expected == Pick::live ? &live : &confirmed);
}

// The rows spell out one rule: live is returned when nothing is confirmed, or when it has evidence
// and is either sure or at least 15 s old. The limit is inclusive: 14.99 stays with confirmed,
// while 15.0 (55 − 40, exact in floating point) goes to live.
INSTANTIATE_TEST_SUITE_P (
    Rule, SnapshotSelection,
    ::testing::Values (
        //               name                          evidence  unsure  age    confirmed  returned
        SelectionCase { "SureLiveYoung", true, false, 3.0, true, Pick::live },
        SelectionCase { "SureLiveOld", true, false, 40.0, true, Pick::live },
        SelectionCase { "UnsureLiveYoung", true, true, 3.0, true, Pick::confirmed },
        SelectionCase { "UnsureLiveJustUnder15s", true, true, 14.99, true, Pick::confirmed },
        SelectionCase { "UnsureLiveAt15s", true, true, 15.0, true, Pick::live },
        SelectionCase { "UnsureLiveOld", true, true, 40.0, true, Pick::live },
        SelectionCase { "NoEvidenceUnsure", false, true, 0.0, true, Pick::confirmed },
        SelectionCase { "NoEvidenceOldSpan", false, true, 40.0, true, Pick::confirmed },
        SelectionCase { "NoEvidenceNotFlaggedUnsure", false, false, 40.0, true, Pick::confirmed },
        SelectionCase { "UnsureYoungNothingConfirmed", true, true, 3.0, false, Pick::live },
        SelectionCase { "NoEvidenceNothingConfirmed", false, true, 0.0, false, Pick::live },
        SelectionCase { "SureNothingConfirmed", true, false, 3.0, false, Pick::live }),
    [] (const ::testing::TestParamInfo<SelectionCase>& p) { return std::string (p.param.name); });
