#include "analysis/Logarithm.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace
{
// The bit patterns from first up to last (inclusive) in steps of stride, as floats.
std::vector<float> floatsBetween (std::uint32_t first, std::uint32_t last, std::uint32_t stride)
{
    std::vector<float> values;
    for (std::uint64_t bits = first; bits <= last; bits += stride)
        values.push_back (std::bit_cast<float> (static_cast<std::uint32_t> (bits)));
    return values;
}

// Index of the first value whose logarithm differs from std::log's in any bit, or -1.
long firstDifference (const std::vector<float>& values)
{
    std::vector<float> logs = values;
    logInPlace (logs);
    for (std::size_t i = 0; i < values.size(); ++i)
        if (std::bit_cast<std::uint32_t> (logs[i]) != std::bit_cast<std::uint32_t> (std::log (values[i])))
            return static_cast<long> (i);
    return -1;
}
} // namespace

// The tempo detector's levels go through logInPlace: every value must come out as std::log gives
// it, so that the detector's results do not depend on which form runs. Every float of the octaves
// the levels mostly fall in, and a sparse sweep over all bit patterns (zero, subnormals,
// negatives, infinities and NaNs among them, in blocks of eight and in the tail).
TEST (Logarithm, EqualsTheScalarLogarithmToTheBit)
{
    struct Range
    {
        const char* what;
        std::uint32_t first, last, stride;
    };
    const Range ranges[] {
        { "1 to 16, every float", 0x3f800000u, 0x417fffffu, 1 },
        { "just below 1, every float", 0x3f000000u, 0x3f7fffffu, 1 },
        { "all patterns, sparse", 0u, 0xffffffffu, 4099 },
        { "around the smallest normal", 0x007ffff0u, 0x00800010u, 1 },
        { "around infinity and the NaNs", 0x7f7ffff0u, 0x7f800010u, 1 },
    };
    for (const auto& range : ranges)
    {
        SCOPED_TRACE (range.what);
        const auto values = floatsBetween (range.first, range.last, range.stride);
        const long at = firstDifference (values);
        EXPECT_EQ (at, -1) << "first at " << (at >= 0 ? values[static_cast<std::size_t> (at)] : 0.0f);
    }
}

TEST (Logarithm, OddLengthsAndTheExactZeroOfOne)
{
    for (const std::size_t length : { 0u, 1u, 7u, 8u, 9u, 17u })
    {
        std::vector<float> values (length, 1.0f);
        logInPlace (values);
        for (const float v : values)
            EXPECT_EQ (std::bit_cast<std::uint32_t> (v), 0u) << "length " << length;
    }
}
