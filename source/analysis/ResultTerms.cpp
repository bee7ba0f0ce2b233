#include "analysis/ResultTerms.h"

#include <cmath>
#include <cstdio>

std::string keyName (int root, bool minor)
{
    return std::string (noteName (root)) + (minor ? " minor" : " major");
}

int roundedPercent (double fraction) noexcept
{
    if (! (fraction > 0.0))
        return 0;
    if (fraction >= 1.0)
        return 100;
    return static_cast<int> (std::nearbyint (fraction * 100.0));
}

bool isClearTempo (float bpm, float bpmConfidence) noexcept
{
    return bpm >= slowestClearTempo && bpm <= fastestClearTempo && bpmConfidence >= clearTempoConfidence;
}

bool hasResult (const AnalysisSnapshot& snapshot) noexcept
{
    return snapshot.endSeconds > 0.0 && snapshot.hasEvidence;
}

std::string confidenceText (const AnalysisSnapshot& snapshot)
{
    return std::to_string (roundedPercent (snapshot.confidence)) + "%, " + (snapshot.notSureYet ? notSureYetText : "sure");
}

std::string bpmText (double bpm)
{
    char text[64];
    std::snprintf (text, sizeof text, "%.1f BPM", bpm);
    return text;
}

std::string groupLetter (int group)
{
    if (group < 1 || group > 26)
        return {};
    return std::string (1, static_cast<char> ('A' + group - 1));
}
