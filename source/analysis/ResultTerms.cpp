/*
 * Turns analysis values into display text and show-or-hide decisions; the functions keep no state,
 * and confidenceText builds on roundedPercent.
 */
#include "analysis/ResultTerms.h"

#include "analysis/TuningEstimator.h"

#include <cmath>
#include <cstdio>

std::string keyName (int root, bool minor)
{
    return std::string (noteName (root)) + (minor ? " minor" : " major");
}

int roundedPercent (double fraction) noexcept
{
    // Negated so that NaN, which fails the comparison, also returns 0 instead of reaching the
    // integer cast.
    if (! (fraction > 0.0))
        return 0;
    if (fraction >= 1.0)
        return 100;
    return static_cast<int> (std::nearbyint (fraction * 100.0));
}

bool isClearTempo (float bpm, float bpmConfidence) noexcept
{
    // A NaN tempo or confidence fails these comparisons and counts as unclear.
    return bpm >= slowestClearTempo && bpm <= fastestClearTempo && bpmConfidence >= clearTempoConfidence;
}

std::string tuningText (double cents)
{
    // Rounded first, so that a value that rounds to 0.0 reads without a sign.
    const double shown = std::nearbyint (cents * 10.0) / 10.0;
    // At -0.04 cents, shown is -0.0, which is not below 0, so std::abs drops its sign; the
    // frequency uses the unrounded cents.
    char text[64];
    std::snprintf (text, sizeof text, "A4 = %.1f Hz (%s%.1f cents)", tunedA4Hz (cents), shown > 0.0 ? "+" : "",
                   shown < 0.0 ? shown : std::abs (shown));
    return text;
}

bool showsTuning (const AnalysisSnapshot& snapshot) noexcept
{
    // Sharp and flat count alike; exactly 10 cents out stays hidden.
    return snapshot.hasTuning && std::abs (snapshot.tuningCents) > notableTuningCents;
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
    // Group 3 gives 'A' + 2, which is "C".
    return std::string (1, static_cast<char> ('A' + group - 1));
}
