#include "analysis/RateConverter.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>
#include <utility>

namespace
{
// Taps are summed in this many independent lanes, which the compiler keeps in vector registers.
constexpr std::size_t lanes = 8;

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

// The sum of a[i] · b[i] over n (a multiple of lanes) values, in lanes independent sums: the
// same operations in the same order in either form, so both give the same bits (the AVX form,
// without FMA, is one vector register of eight lanes instead of two).
#define BRACKMOOR_LANE_DOT                                                                                   \
    float sums[lanes] {};                                                                                    \
    for (std::size_t j = 0; j < n; j += lanes)                                                               \
        for (std::size_t k = 0; k < lanes; ++k)                                                              \
            sums[k] += a[j + k] * b[j + k];                                                                  \
    return ((sums[0] + sums[4]) + (sums[1] + sums[5])) + ((sums[2] + sums[6]) + (sums[3] + sums[7]));

float dotBaseline (const float* __restrict a, const float* __restrict b, std::size_t n) noexcept
{
    BRACKMOOR_LANE_DOT
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__ ((target ("avx"))) float dotAvx (const float* __restrict a, const float* __restrict b, std::size_t n) noexcept
{
    BRACKMOOR_LANE_DOT
}

bool processorHasAvx() noexcept
{
    return __builtin_cpu_supports ("avx");
}
#else
float dotAvx (const float* a, const float* b, std::size_t n) noexcept
{
    return dotBaseline (a, b, n);
}

bool processorHasAvx() noexcept
{
    return false;
}
#endif
#undef BRACKMOOR_LANE_DOT

double sinc (double x)
{
    if (std::abs (x) < 1.0e-12)
        return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin (px) / px;
}
} // namespace

float RateConverter::dotProduct (const float* a, const float* b, std::size_t n, bool baseline) noexcept
{
    return processorHasAvx() && ! baseline ? dotAvx (a, b, n) : dotBaseline (a, b, n);
}

void RateConverter::prepare (double newInputRate)
{
    inputRate = newInputRate;
    dot = processorHasAvx() ? dotAvx : dotBaseline;
    std::tie (stepNum, stepDen) = nearestFraction (inputRate / outputRate, maxPhases);

    const double transitionHz = stopbandHz - passbandHz;
    halfWidth = std::max<std::size_t> (2, static_cast<std::size_t> (std::ceil (kaiserHalfWidthSeconds (stopbandDecibels, transitionHz) * inputRate)));
    tapCount = (2 * halfWidth + lanes - 1) / lanes * lanes;
    historySize = 1;
    while (historySize < tapCount + 2)
        historySize *= 2;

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
    table.assign (stepDen * tapCount, 0.0f);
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
            table[p * tapCount + j] = static_cast<float> (row[j] / sum);
    }
    historyLeft.assign (2 * historySize, 0.0f);
    historyRight.assign (2 * historySize, 0.0f);
    reset();
}

void RateConverter::release()
{
    std::vector<float>().swap (table);
    std::vector<float>().swap (historyLeft);
    std::vector<float>().swap (historyRight);
    inputRate = 0.0;
    stepNum = 0;
    stepDen = 1;
    halfWidth = tapCount = historySize = 0;
    reset();
}

void RateConverter::reset() noexcept
{
    std::fill (historyLeft.begin(), historyLeft.end(), 0.0f);
    std::fill (historyRight.begin(), historyRight.end(), 0.0f);
    writePosition = 0;
    inputCount = 0;
    nextOutput = 0;
    readyAt = readyCountOf (0);
}

std::uint64_t RateConverter::readyCountOf (std::uint64_t m) const noexcept
{
    return m * stepNum / stepDen + halfWidth + 1;
}

std::size_t RateConverter::inputsFor (std::size_t outputs) const noexcept
{
    if (historySize == 0 || outputs == 0)
        return 0;
    const auto target = readyCountOf (nextOutput + outputs - 1);
    return target > inputCount ? static_cast<std::size_t> (target - inputCount) : 0;
}

void RateConverter::makeOutput (float& outLeft, float& outRight) noexcept
{
    const std::uint64_t position = nextOutput * stepNum;
    const std::uint64_t whole = position / stepDen;
    const float* __restrict const taps = table.data() + (position % stepDen) * tapCount;

    // The first tap's input, whole + 1 − halfWidth, lies `back` samples before the next write; the
    // history holds zeros for the silence before input 0.
    const auto back = static_cast<std::size_t> (inputCount + halfWidth - 1 - whole);
    const std::size_t first = (writePosition + historySize - back) & (historySize - 1);
    const float* __restrict const l = historyLeft.data() + first;
    const float* __restrict const r = historyRight.data() + first;

    const float left = dot (taps, l, tapCount);
    const float right = dot (taps, r, tapCount);
    outLeft = left;
    outRight = right;

    ++nextOutput;
    readyAt = readyCountOf (nextOutput);
}
