#pragma once

#include "analysis/AnalysisSnapshot.h"

// The two results the analysis publishes: the newest one, and the newest one that was evidenced
// and sure. The plug-in's worker keeps one under its lock; the command-line analyser keeps one for
// a file, so both show the same thing at the same point of the same audio.
struct PublishedResults
{
    AnalysisSnapshot live = defaultSnapshot();
    AnalysisSnapshot confirmed = defaultSnapshot();

    // A new analysis step's result.
    void publish (const AnalysisSnapshot& result) noexcept
    {
        live = result;
        if (live.hasEvidence && ! live.notSureYet)
            confirmed = live;
    }

    // The evidence was forgotten: the live result goes; the confirmed one too when discarding.
    void restart (bool discardConfirmed) noexcept
    {
        live = defaultSnapshot();
        if (discardConfirmed)
            confirmed = defaultSnapshot();
    }

    // What to show: the live result, or the confirmed one while the live one is young and unsure.
    const AnalysisSnapshot& shown() const noexcept { return selectSnapshot (live, confirmed); }
};
