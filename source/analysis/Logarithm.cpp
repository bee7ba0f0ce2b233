#include "analysis/Logarithm.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__GLIBC__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BRACKMOOR_VECTOR_LOG 1
#include <immintrin.h>
#else
#define BRACKMOOR_VECTOR_LOG 0
#endif

#if BRACKMOOR_VECTOR_LOG
namespace
{
// The C library's table and polynomial for its single-precision logarithm (from Arm's
// optimized-routines, MIT licence): for each of 16 subintervals of [0x3f330000, 2·0x3f330000)
// in bits, 1/c and log c of a point c near its centre; log1p(r) ≈ r + A2·r² + A1·r³ + A0·r⁴.
alignas (32) constexpr double inverseCentre[16] {
    0x1.661ec79f8f3bep+0,
    0x1.571ed4aaf883dp+0,
    0x1.49539f0f010b0p+0,
    0x1.3c995b0b80385p+0,
    0x1.30d190c8864a5p+0,
    0x1.25e227b0b8ea0p+0,
    0x1.1bb4a4a1a343fp+0,
    0x1.12358f08ae5bap+0,
    0x1.0953f419900a7p+0,
    0x1.0p+0,
    0x1.e608cfd9a47acp-1,
    0x1.ca4b31f026aa0p-1,
    0x1.b2036576afce6p-1,
    0x1.9c2d163a1aa2dp-1,
    0x1.886e6037841edp-1,
    0x1.767dcf5534862p-1,
};
alignas (32) constexpr double logCentre[16] {
    -0x1.57bf7808caadep-2,
    -0x1.2bef0a7c06ddbp-2,
    -0x1.01eae7f513a67p-2,
    -0x1.b31d8a68224e9p-3,
    -0x1.6574f0ac07758p-3,
    -0x1.1aa2bc79c8100p-3,
    -0x1.a4e76ce8c0e5ep-4,
    -0x1.1973c5a611cccp-4,
    -0x1.252f438e10c1ep-5,
    0.0,
    0x1.aa5aa5df25984p-5,
    0x1.c5e53aa362eb4p-4,
    0x1.526e57720db08p-3,
    0x1.bc2860d224770p-3,
    0x1.1058bc8a07ee1p-2,
    0x1.4043057b6ee09p-2,
};
constexpr double ln2 = 0x1.62e42fefa39efp-1;
constexpr double a0 = -0x1.00ea348b88334p-2;
constexpr double a1 = 0x1.5575b0be00b6ap-2;
constexpr double a2 = -0x1.ffffef20a4123p-2;

// A table's 16 doubles as 32-bit words, lower halves and upper halves, for lookups by
// permutation (faster than gathers).
struct SplitTable
{
    alignas (32) std::uint32_t low[16];
    alignas (32) std::uint32_t high[16];
};

constexpr SplitTable split (const double (&table)[16]) noexcept
{
    SplitTable t {};
    for (std::size_t i = 0; i < 16; ++i)
    {
        const auto bits = std::bit_cast<std::uint64_t> (table[i]);
        t.low[i] = static_cast<std::uint32_t> (bits);
        t.high[i] = static_cast<std::uint32_t> (bits >> 32);
    }
    return t;
}

constexpr SplitTable inverseCentreWords = split (inverseCentre);
constexpr SplitTable logCentreWords = split (logCentre);

// words[index] for eight indices 0 .. 15.
__attribute__ ((target ("avx2,fma"))) inline __m256i lookUp (const std::uint32_t* words, __m256i index, __m256i upperHalf) noexcept
{
    const __m256i first = _mm256_permutevar8x32_epi32 (_mm256_load_si256 (reinterpret_cast<const __m256i*> (words)), index);
    const __m256i second = _mm256_permutevar8x32_epi32 (_mm256_load_si256 (reinterpret_cast<const __m256i*> (words + 8)), index);
    return _mm256_blendv_epi8 (first, second, upperHalf);
}

// table[index] for eight indices, as two vectors of four doubles: values 0 .. 3 and 4 .. 7.
__attribute__ ((target ("avx2,fma"))) inline void lookUp (const SplitTable& table, __m256i index, __m256d& first, __m256d& second) noexcept
{
    const __m256i upperHalf = _mm256_cmpgt_epi32 (index, _mm256_set1_epi32 (7));
    const __m256i low = lookUp (table.low, index, upperHalf);
    const __m256i high = lookUp (table.high, index, upperHalf);
    const __m256i pairsA = _mm256_unpacklo_epi32 (low, high); // values 0, 1 | 4, 5
    const __m256i pairsB = _mm256_unpackhi_epi32 (low, high); // values 2, 3 | 6, 7
    first = _mm256_castsi256_pd (_mm256_permute2x128_si256 (pairsA, pairsB, 0x20));
    second = _mm256_castsi256_pd (_mm256_permute2x128_si256 (pairsA, pairsB, 0x31));
}

// Four of the values, z = x / 2^k in [0x3f330000, 2·0x3f330000) widened to double, k, and
// their table entries: log x = log1p(z/c − 1) + log c + k·ln 2.
__attribute__ ((target ("avx2,fma"))) inline __m128 logOfFour (__m128 z, __m128i k, __m256d invc, __m256d logc) noexcept
{
    const __m256d r = _mm256_fmadd_pd (_mm256_cvtps_pd (z), invc, _mm256_set1_pd (-1.0));
    const __m256d y0 = _mm256_fmadd_pd (_mm256_cvtepi32_pd (k), _mm256_set1_pd (ln2), logc);
    const __m256d r2 = _mm256_mul_pd (r, r);
    __m256d y = _mm256_fmadd_pd (r, _mm256_set1_pd (a1), _mm256_set1_pd (a2));
    y = _mm256_fmadd_pd (r2, _mm256_set1_pd (a0), y);
    y = _mm256_fmadd_pd (r2, y, _mm256_add_pd (r, y0));
    return _mm256_cvtpd_ps (y);
}

__attribute__ ((target ("avx2,fma"))) void logInPlaceAvx2 (float* values, std::size_t count) noexcept
{
    const __m256i offset = _mm256_set1_epi32 (0x3f330000);
    const __m256i one = _mm256_set1_epi32 (0x3f800000);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
    {
        const __m256i ix = _mm256_castps_si256 (_mm256_loadu_ps (values + i));

        // Subnormal, zero, negative, infinite or NaN values take the scalar call: ix − 2^23
        // at or above 0x7f000000, unsigned.
        const __m256i shifted = _mm256_sub_epi32 (ix, _mm256_set1_epi32 (0x00800000));
        const __m256i outside = _mm256_cmpeq_epi32 (_mm256_max_epu32 (shifted, _mm256_set1_epi32 (0x7f000000)), shifted);
        if (! _mm256_testz_si256 (outside, outside))
        {
            for (std::size_t j = i; j < i + 8; ++j)
                values[j] = std::log (values[j]);
            continue;
        }

        const __m256i tmp = _mm256_sub_epi32 (ix, offset);
        const __m256i index = _mm256_and_si256 (_mm256_srli_epi32 (tmp, 19), _mm256_set1_epi32 (15));
        const __m256i k = _mm256_srai_epi32 (tmp, 23);
        const __m256i iz = _mm256_sub_epi32 (ix, _mm256_and_si256 (tmp, _mm256_set1_epi32 (static_cast<int> (0xff800000u))));
        const __m256 z = _mm256_castsi256_ps (iz);

        __m256d invcFirst, invcSecond, logcFirst, logcSecond;
        lookUp (inverseCentreWords, index, invcFirst, invcSecond);
        lookUp (logCentreWords, index, logcFirst, logcSecond);
        const __m128 low = logOfFour (_mm256_castps256_ps128 (z), _mm256_castsi256_si128 (k), invcFirst, logcFirst);
        const __m128 high = logOfFour (_mm256_extractf128_ps (z, 1), _mm256_extracti128_si256 (k, 1), invcSecond, logcSecond);
        __m256 result = _mm256_set_m128 (high, low);

        // log 1 is exactly 0 (the method alone would give a rounding error's worth).
        result = _mm256_andnot_ps (_mm256_castsi256_ps (_mm256_cmpeq_epi32 (ix, one)), result);
        _mm256_storeu_ps (values + i, result);
    }
    for (; i < count; ++i)
        values[i] = std::log (values[i]);
}

bool processorHasAvx2AndFma() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
}

const bool vectorised = processorHasAvx2AndFma();
} // namespace
#endif

void logInPlace (std::span<float> values) noexcept
{
#if BRACKMOOR_VECTOR_LOG
    if (vectorised)
    {
        logInPlaceAvx2 (values.data(), values.size());
        return;
    }
#endif
    for (float& v : values)
        v = std::log (v);
}

bool logInPlaceIsVectorised() noexcept
{
#if BRACKMOOR_VECTOR_LOG
    return vectorised;
#else
    return false;
#endif
}
