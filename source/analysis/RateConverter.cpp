#include "analysis/RateConverter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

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

double sinc (double x)
{
    if (std::abs (x) < 1.0e-12)
        return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin (px) / px;
}
} // namespace

void RateConverter::prepare (double newInputRate)
{
    inputRate = newInputRate;
    step = inputRate / outputRate;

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

    // Row p holds the taps of an output lying p / phaseSteps of an input sample after an input
    // sample i0: tap j weighs input i0 + 1 − halfWidth + j.
    table.assign ((phaseSteps + 1) * tapCount, 0.0f);
    for (std::size_t p = 0; p <= phaseSteps; ++p)
    {
        const double frac = static_cast<double> (p) / static_cast<double> (phaseSteps);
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
    taps.assign (tapCount, 0.0f);
    historyLeft.assign (2 * historySize, 0.0f);
    historyRight.assign (2 * historySize, 0.0f);
    reset();
}

void RateConverter::release()
{
    std::vector<float>().swap (table);
    std::vector<float>().swap (taps);
    std::vector<float>().swap (historyLeft);
    std::vector<float>().swap (historyRight);
    inputRate = step = 0.0;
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
    return static_cast<std::uint64_t> (std::floor (static_cast<double> (m) * step)) + halfWidth + 1;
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
    const double time = static_cast<double> (nextOutput) * step;
    const double whole = std::floor (time);
    const double phase = (time - whole) * static_cast<double> (phaseSteps);
    const auto p = std::min (static_cast<std::size_t> (phase), phaseSteps - 1);
    const auto a = static_cast<float> (phase - static_cast<double> (p));

    // The taps of this output's phase, between the two tabulated rows around it.
    const float* const rowA = table.data() + p * tapCount;
    const float* const rowB = rowA + tapCount;
    for (std::size_t j = 0; j < tapCount; ++j)
        taps[j] = rowA[j] + a * (rowB[j] - rowA[j]);

    // The first tap's input, i0 + 1 − halfWidth, lies `back` samples before the next write; the
    // history holds zeros for the silence before input 0.
    const auto back = static_cast<std::size_t> (inputCount + halfWidth - 1 - static_cast<std::uint64_t> (whole));
    const std::size_t first = (writePosition + historySize - back) & (historySize - 1);
    const float* const l = historyLeft.data() + first;
    const float* const r = historyRight.data() + first;

    float sumLeft[lanes] {};
    float sumRight[lanes] {};
    for (std::size_t j = 0; j < tapCount; j += lanes)
        for (std::size_t k = 0; k < lanes; ++k)
        {
            sumLeft[k] += taps[j + k] * l[j + k];
            sumRight[k] += taps[j + k] * r[j + k];
        }
    float left = 0.0f;
    float right = 0.0f;
    for (std::size_t k = 0; k < lanes; ++k)
    {
        left += sumLeft[k];
        right += sumRight[k];
    }
    outLeft = left;
    outRight = right;

    ++nextOutput;
    readyAt = readyCountOf (nextOutput);
}
