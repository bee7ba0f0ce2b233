// The ranking and the decision run on the analysis thread, which must never allocate. The test
// program counts every allocation (support/AllocationCounter).
#include "analysis/KeyRanking.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

TEST (KeyRankingAllocation, ScoringAndDecidingAllocateNothing)
{
    const std::array<double, 12> chroma { 5, 0.2, 3, 0.1, 4, 2.5, 0.3, 4.5, 0.2, 2.8, 0.4, 1.9 };
    const std::array<double, 12> bass { 2, 0, 0, 0, 0, 1, 0, 3, 0, 0.5, 0, 0 };
    KeyDecisionState state;
    AnalysisSnapshot snapshot = defaultSnapshot();
    snapshot.hasEvidence = true;
    const double hop = 4096.0 / 48000.0;

    const testsupport::AllocationScope before;
    for (int n = 0; n < 400; ++n)
    {
        snapshot.endSeconds += hop;
        decideKey (scoreKeys (chroma, bass), hop,
                   { .chromaSum = chroma, .changeCount = 3, .evidenceSeconds = snapshot.endSeconds, .secondsSinceTonal = 0.0, .evidenceStart = 0.0, .tuningSettled = true },
                   state, snapshot);
    }
    EXPECT_EQ (before.count(), 0);
    EXPECT_FALSE (snapshot.notSureYet);
}
