#include "TempoRange.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace cli
{
namespace
{
// The whole text a finite decimal number: digits with at most one point, nothing else.
std::optional<double> plainNumber (const std::string& text)
{
    if (text.empty() || text.find_first_not_of ("0123456789.") != std::string::npos)
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod (text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || ! std::isfinite (value))
        return std::nullopt;
    return value;
}
} // namespace

double TempoRange::fold (double bpm) const noexcept
{
    if (! (bpm > 0.0) || ! std::isfinite (bpm))
        return bpm;
    // Doubling and halving are exact, so a tempo already inside stays bit for bit what it was.
    while (bpm < low)
        bpm *= 2.0;
    while (bpm > high)
        bpm *= 0.5;
    return bpm;
}

std::optional<TempoRange> tempoRangeNamed (const std::string& text)
{
    const auto dash = text.find ('-');
    if (dash == std::string::npos)
        return std::nullopt;
    const auto low = plainNumber (text.substr (0, dash));
    const auto high = plainNumber (text.substr (dash + 1));
    if (! low || ! high || ! (*low > 0.0) || ! (*high >= 2.0 * *low) || *high > highestBpm)
        return std::nullopt;
    return TempoRange { *low, *high };
}
} // namespace cli
