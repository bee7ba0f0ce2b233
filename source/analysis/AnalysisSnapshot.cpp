/*
 * Supplies the empty result and picks which of two published results readers see.
 */
#include "analysis/AnalysisSnapshot.h"

AnalysisSnapshot defaultSnapshot() noexcept
{
    return AnalysisSnapshot {};
}

const AnalysisSnapshot& selectSnapshot (const AnalysisSnapshot& live,
                                        const AnalysisSnapshot& confirmed) noexcept
{
    const bool liveUnsureOrEmpty = live.notSureYet || ! live.hasEvidence;
    // Evidence from 10 s to 25 s spans exactly 15, so it is not young and live wins.
    const bool liveEvidenceYoung = ! live.hasEvidence
                                   || live.endSeconds - live.evidenceStartSeconds < trustedEvidenceSeconds;

    return liveUnsureOrEmpty && liveEvidenceYoung && confirmed.hasEvidence ? confirmed : live;
}
