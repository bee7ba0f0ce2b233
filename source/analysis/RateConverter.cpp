#include "analysis/RateConverter.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <numbers>
#include <tuple>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace
{
// Taps are summed in this many independent lanes, which the compiler keeps in vector registers:
// enough for the additions not to wait on each other.
constexpr std::size_t lanes = 32;
// Rows are whole multiples of this many values (taps given twice); past the last multiple of
// `lanes` they are summed in the first `tailLanes` lanes.
constexpr std::size_t tailLanes = 8;

// Kaiser's design rules for a window-method low-pass: the window's shape for the attenuation, and
// the kernel's length in seconds for the attenuation over a transition band of the given width.
double kaiserBeta (double decibels)
{
    return 0.1102 * (decibels - 8.7);
}

double kaiserHalfWidthSeconds (double decibels, double transitionHz)
{
    return 0.5 * (decibels - 7.95) / (2.285 * 2.0 * std::numbers::pi * transitionHz);
}

double besselI0 (double x)
{
    // The power series; its terms fall fast for the arguments a window takes (below 10).
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 64 && term > 1.0e-17 * sum; ++k)
    {
        const double half = x / (2.0 * k);
        term *= half * half;
        sum += term;
    }
    return sum;
}

// The fraction num / den with den ≤ maxDen nearest to x > 0, from its continued fraction.
std::pair<std::uint64_t, std::uint64_t> nearestFraction (double x, std::uint64_t maxDen)
{
    std::uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double rest = x;
    for (int i = 0; i < 64; ++i)
    {
        const double whole = std::floor (rest);
        const auto a = static_cast<std::uint64_t> (whole);
        if (q0 + a * q1 > maxDen)
        {
            // The best semiconvergent within the limit, if it is nearer than the last convergent.
            const std::uint64_t b = (maxDen - q0) / q1;
            const std::uint64_t p = p0 + b * p1, q = q0 + b * q1;
            if (b > 0 && std::abs (static_cast<double> (p) / static_cast<double> (q) - x) < std::abs (static_cast<double> (p1) / static_cast<double> (q1) - x))
                return { p, q };
            break;
        }
        const std::uint64_t p2 = p0 + a * p1, q2 = q0 + a * q1;
        p0 = p1;
        q0 = q1;
        p1 = p2;
        q1 = q2;
        const double frac = rest - whole;
        if (frac < 1.0e-12 * rest)
            break;
        rest = 1.0 / frac;
    }
    return { p1, q1 };
}

// The sums of t[i] · x[i] over the even and the odd i < n (a multiple of tailLanes), in the same
// operations in the same order in every form, so all give the same bits: lane k (of `lanes`)
// sums the products at k, k + lanes, …; past the last whole multiple of `lanes` the first
// tailLanes lanes go on. Then e[k] = (s[k] + s[k + 8]) + (s[k + 16] + s[k + 24]), and the
// left sum is (e0 + e4) + (e2 + e6), the right (e1 + e5) + (e3 + e7). No FMA: a fused
// multiply-add rounds once where the others round twice.
static_assert (lanes == 4 * tailLanes && tailLanes == 8, "the forms below are written for these lanes");

#if defined(__x86_64__) || defined(__i386__)
// Eight lanes in two SSE registers per group of eight.
[[gnu::always_inline]] inline RateConverter::Pair dotBaseline (const float* __restrict t, const float* __restrict x, std::size_t n) noexcept
{
    __m128 s[8];
    for (auto& v : s)
        v = _mm_setzero_ps();
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes)
        for (std::size_t g = 0; g < 8; ++g)
            s[g] = _mm_add_ps (s[g], _mm_mul_ps (_mm_loadu_ps (t + j + 4 * g), _mm_loadu_ps (x + j + 4 * g)));
    for (; j < n; j += tailLanes)
    {
        s[0] = _mm_add_ps (s[0], _mm_mul_ps (_mm_loadu_ps (t + j), _mm_loadu_ps (x + j)));
        s[1] = _mm_add_ps (s[1], _mm_mul_ps (_mm_loadu_ps (t + j + 4), _mm_loadu_ps (x + j + 4)));
    }
    const __m128 eLow = _mm_add_ps (_mm_add_ps (s[0], s[2]), _mm_add_ps (s[4], s[6]));  // e0 .. e3
    const __m128 eHigh = _mm_add_ps (_mm_add_ps (s[1], s[3]), _mm_add_ps (s[5], s[7])); // e4 .. e7
    const __m128 v = _mm_add_ps (eLow, eHigh);           // e0 + e4, e1 + e5, e2 + e6, e3 + e7
    const __m128 w = _mm_add_ps (v, _mm_movehl_ps (v, v)); // (e0 + e4) + (e2 + e6), (e1 + e5) + (e3 + e7)
    alignas (16) float out[4];
    _mm_store_ps (out, w);
    return { out[0], out[1] };
}

// Eight lanes in one AVX register per group of eight.
[[gnu::always_inline]] __attribute__ ((target ("avx"))) inline RateConverter::Pair dotAvx (const float* __restrict t, const float* __restrict x, std::size_t n) noexcept
{
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes)
    {
        s0 = _mm256_add_ps (s0, _mm256_mul_ps (_mm256_loadu_ps (t + j), _mm256_loadu_ps (x + j)));
        s1 = _mm256_add_ps (s1, _mm256_mul_ps (_mm256_loadu_ps (t + j + 8), _mm256_loadu_ps (x + j + 8)));
        s2 = _mm256_add_ps (s2, _mm256_mul_ps (_mm256_loadu_ps (t + j + 16), _mm256_loadu_ps (x + j + 16)));
        s3 = _mm256_add_ps (s3, _mm256_mul_ps (_mm256_loadu_ps (t + j + 24), _mm256_loadu_ps (x + j + 24)));
    }
    for (; j < n; j += tailLanes)
        s0 = _mm256_add_ps (s0, _mm256_mul_ps (_mm256_loadu_ps (t + j), _mm256_loadu_ps (x + j)));
    const __m256 e = _mm256_add_ps (_mm256_add_ps (s0, s1), _mm256_add_ps (s2, s3));
    const __m128 v = _mm_add_ps (_mm256_castps256_ps128 (e), _mm256_extractf128_ps (e, 1));
    const __m128 w = _mm_add_ps (v, _mm_movehl_ps (v, v));
    alignas (16) float out[4];
    _mm_store_ps (out, w);
    return { out[0], out[1] };
}

bool processorHasAvx() noexcept
{
    return __builtin_cpu_supports ("avx");
}
#else
RateConverter::Pair dotBaseline (const float* t, const float* x, std::size_t n) noexcept
{
    float s[lanes] {};
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes)
        for (std::size_t k = 0; k < lanes; ++k)
            s[k] += t[j + k] * x[j + k];
    for (; j < n; j += tailLanes)
        for (std::size_t k = 0; k < tailLanes; ++k)
            s[k] += t[j + k] * x[j + k];
    float e[tailLanes];
    for (std::size_t k = 0; k < tailLanes; ++k)
        e[k] = (s[k] + s[k + 8]) + (s[k + 16] + s[k + 24]);
    return { (e[0] + e[4]) + (e[2] + e[6]), (e[1] + e[5]) + (e[3] + e[7]) };
}

RateConverter::Pair dotAvx (const float* t, const float* x, std::size_t n) noexcept
{
    return dotBaseline (t, x, n);
}

bool processorHasAvx() noexcept
{
    return false;
}
#endif

double sinc (double x)
{
    if (std::abs (x) < 1.0e-12)
        return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin (px) / px;
}
} // namespace

#if defined(__x86_64__) || defined(__i386__)
#define BRACKMOOR_AVX_FORM __attribute__ ((target ("avx")))
#else
#define BRACKMOOR_AVX_FORM
#endif

// The forms of the converter's inner loop, built for the baseline processor and for AVX.
struct RateConverterForms
{
    static std::size_t produceBaseline (RateConverter& c, float* outLeft, float* outRight) noexcept;
    BRACKMOOR_AVX_FORM static std::size_t produceAvx (RateConverter& c, float* outLeft, float* outRight) noexcept;
    BRACKMOOR_AVX_FORM static RateConverter::Pair dotAvxCall (const float* t, const float* x, std::size_t n) noexcept;
};

RateConverter::Pair RateConverter::stereoDot (const float* taps, const float* samples, std::size_t n, bool baseline) noexcept
{
    return processorHasAvx() && ! baseline ? RateConverterForms::dotAvxCall (taps, samples, n) : dotBaseline (taps, samples, n);
}

void RateConverter::useBaselineForm() noexcept
{
    produce = RateConverterForms::produceBaseline;
}

void RateConverter::prepare (double newInputRate, Band newBand)
{
    inputRate = newInputRate;
    band = newBand;
    const double outputRate = band.outputRate;
    produce = processorHasAvx() ? RateConverterForms::produceAvx : RateConverterForms::produceBaseline;
    std::tie (stepNum, stepDen) = nearestFraction (inputRate / outputRate, maxPhases);
    stepWhole = stepNum / stepDen;
    stepPhase = stepNum % stepDen;

    const double transitionHz = band.stopbandHz() - band.passbandHz;
    halfWidth = std::max<std::size_t> (2, static_cast<std::size_t> (std::ceil (kaiserHalfWidthSeconds (stopbandDecibels, transitionHz) * inputRate)));
    tapCount = (2 * halfWidth + tailLanes / 2 - 1) / (tailLanes / 2) * (tailLanes / 2);

    // An output still to come needs no input older than the newest 2 · halfWidth; the history takes
    // a block of inputs at a time past those.
    kept = tapCount;
    capacity = kept + std::max<std::size_t> (1024, tapCount);

    // Cut off at the Nyquist frequency of the lower rate.
    const double cutoff = 0.5 * std::min (inputRate, outputRate) / inputRate; // cycles per input sample
    const double beta = kaiserBeta (stopbandDecibels);
    const double window0 = besselI0 (beta);
    const auto h = [&] (double d) {
        const double u = d / static_cast<double> (halfWidth);
        if (std::abs (u) >= 1.0)
            return 0.0;
        return sinc (2.0 * cutoff * d) * besselI0 (beta * std::sqrt (1.0 - u * u)) / window0;
    };

    // Row p holds the taps of an output lying p / stepDen of an input sample after an input
    // sample i0: tap j weighs input i0 + 1 − halfWidth + j.
    table.assign (stepDen * 2 * tapCount, 0.0f);
    for (std::size_t p = 0; p < stepDen; ++p)
    {
        const double frac = static_cast<double> (p) / static_cast<double> (stepDen);
        std::vector<double> row (2 * halfWidth);
        double sum = 0.0;
        for (std::size_t j = 0; j < row.size(); ++j)
        {
            row[j] = h (frac + static_cast<double> (halfWidth) - 1.0 - static_cast<double> (j));
            sum += row[j];
        }
        for (std::size_t j = 0; j < row.size(); ++j)
            table[(p * tapCount + j) * 2] = table[(p * tapCount + j) * 2 + 1] = static_cast<float> (row[j] / sum);
    }
    // A row reads up to tapCount − 2 · halfWidth inputs past the newest, with zero taps.
    history.assign (2 * (capacity + tapCount), 0.0f);
    reset();
}

void RateConverter::release()
{
    std::vector<float>().swap (table);
    std::vector<float>().swap (history);
    inputRate = 0.0;
    band = {};
    stepNum = 0;
    stepDen = 1;
    stepWhole = stepPhase = 0;
    halfWidth = tapCount = kept = capacity = 0;
    reset();
}

void RateConverter::reset() noexcept
{
    // The history starts with `kept` inputs of silence before input 0.
    std::fill (history.begin(), history.end(), 0.0f);
    filled = kept;
    firstInput = -static_cast<std::int64_t> (kept);
    inputCount = 0;
    nextOutput = 0;
    outputWhole = outputPhase = 0;
    readyAt = readyCountOf (0);
}

std::uint64_t RateConverter::readyCountOf (std::uint64_t m) const noexcept
{
    return m * stepNum / stepDen + halfWidth + 1;
}

std::size_t RateConverter::inputsFor (std::size_t outputs) const noexcept
{
    if (capacity == 0 || outputs == 0)
        return 0;
    const auto target = readyCountOf (nextOutput + outputs - 1);
    return target > inputCount ? static_cast<std::size_t> (target - inputCount) : 0;
}

void RateConverter::keepNewest() noexcept
{
    const std::size_t dropped = filled - kept;
    std::copy (history.begin() + static_cast<std::ptrdiff_t> (2 * dropped), history.begin() + static_cast<std::ptrdiff_t> (2 * filled), history.begin());
    firstInput += static_cast<std::int64_t> (dropped);
    filled = kept;
}

// Every output the inputs so far make ready, each with the dot product DOT inlined: output m lies
// at input time m · stepNum / stepDen = outputWhole + outputPhase / stepDen, and its first tap
// weighs input outputWhole + 1 − halfWidth, which the history still holds.
#define BRACKMOOR_PRODUCE(DOT)                                                                                   \
    std::size_t written = 0;                                                                                   \
    const std::size_t rowLength = 2 * c.tapCount;                                                              \
    while (c.inputCount >= c.readyAt)                                                                          \
    {                                                                                                          \
        const float* const taps = c.table.data() + c.outputPhase * rowLength;                                  \
        const auto first = static_cast<std::int64_t> (c.outputWhole + 1) - static_cast<std::int64_t> (c.halfWidth); \
        const auto place = static_cast<std::size_t> (first - c.firstInput);                                    \
        const RateConverter::Pair out = DOT (taps, c.history.data() + 2 * place, rowLength);                  \
        outLeft[written] = out.left;                                                                           \
        outRight[written] = out.right;                                                                         \
        ++written;                                                                                             \
                                                                                                               \
        ++c.nextOutput;                                                                                        \
        c.outputWhole += c.stepWhole;                                                                          \
        c.outputPhase += c.stepPhase;                                                                          \
        if (c.outputPhase >= c.stepDen)                                                                        \
        {                                                                                                      \
            c.outputPhase -= c.stepDen;                                                                        \
            ++c.outputWhole;                                                                                   \
        }                                                                                                      \
        c.readyAt = c.outputWhole + c.halfWidth + 1;                                                           \
    }                                                                                                          \
    return written;

std::size_t RateConverterForms::produceBaseline (RateConverter& c, float* outLeft, float* outRight) noexcept
{
    BRACKMOOR_PRODUCE (dotBaseline)
}

BRACKMOOR_AVX_FORM std::size_t RateConverterForms::produceAvx (RateConverter& c, float* outLeft, float* outRight) noexcept
{
    BRACKMOOR_PRODUCE (dotAvx)
}

BRACKMOOR_AVX_FORM RateConverter::Pair RateConverterForms::dotAvxCall (const float* t, const float* x, std::size_t n) noexcept
{
    return dotAvx (t, x, n);
}
#undef BRACKMOOR_PRODUCE
#undef BRACKMOOR_AVX_FORM
