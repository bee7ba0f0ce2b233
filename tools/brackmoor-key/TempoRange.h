#pragma once

#include <optional>
#include <string>

// The range of tempos --bpm-range asks for: a tempo is reported and tagged at the octave (the
// detected tempo doubled or halved as often as it takes) that lies within it.
namespace cli
{
inline constexpr double highestBpm = 1000.0;

struct TempoRange
{
    double low = 0.0;
    double high = 0.0;

    // `bpm` doubled or halved into [low, high]; no tempo (0 or not finite) stays as it is.
    double fold (double bpm) const noexcept;
};

// Reads "LOW-HIGH": two decimal numbers, LOW above 0 and HIGH at least twice LOW, so that every
// tempo has an octave within the range, and at most highestBpm. Nothing for anything else.
std::optional<TempoRange> tempoRangeNamed (const std::string& text);
} // namespace cli
