#include "analysis/TuningEstimator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
constexpr double a4Hz = 440.0;
constexpr double centsPerSemitone = 100.0;
constexpr double tiny = 1.0e-30;

std::size_t truncated (double x) noexcept
{
    return x > 0.0 ? static_cast<std::size_t> (x) : 0;
}
} // namespace

double tunedA4Hz (double cents) noexcept
{
    return a4Hz * std::exp2 (cents / 1200.0);
}

void TuningEstimator::prepare (double newBinHz, std::size_t bins, double newHopSeconds) noexcept
{
    binHz = newBinHz > 0.0 ? newBinHz : 1.0;
    hopSeconds = newHopSeconds;
    lo = std::max<std::size_t> (2, truncated (lowHz / binHz));
    hi = bins > 1 ? std::min (truncated (highHz / binHz), bins - 1) : 0;
    decay = std::exp (-hopSeconds / smoothingSeconds);
    reset();
}

void TuningEstimator::reset() noexcept
{
    sumRe = sumIm = sumWeight = 0.0;
    tonalSeconds = 0.0;
    track = 0.0;
    hasTrack = false;
}

void TuningEstimator::addFrame (std::span<const double> power) noexcept
{
    if (hi <= lo + 1 || power.size() < hi + 1)
        return;

    double strongest = 0.0;
    for (std::size_t k = lo; k < hi; ++k)
        strongest = std::max (strongest, power[k]);
    if (! (strongest > 0.0))
        return;
    const double floor = strongest * peakRange;

    // Each local maximum's position refined by a parabola through the logarithms of its power and
    // its neighbours' (exact for a Gaussian peak, close for the Hann window's), its deviation from
    // the grid an angle: a full turn is one semitone. Peaks count by their power, so the strongest
    // partials lead: mostly fundamentals and the octaves and twelfths above them, which lie on the
    // grid (within 2 cents), while the 5th and 7th harmonics lie 14 and 31 cents below it and pulled
    // an estimate weighted by magnitude about a cent flat.
    double re = 0.0, im = 0.0, weight = 0.0;
    for (std::size_t k = lo; k < hi; ++k)
    {
        const double v = power[k];
        if (v < floor || ! (v > power[k - 1]) || v < power[k + 1])
            continue;
        const double a = std::log (power[k - 1] + tiny);
        const double b = std::log (v);
        const double c = std::log (power[k + 1] + tiny);
        const double den = a - 2.0 * b + c;
        const double delta = den < 0.0 ? std::clamp (0.5 * (a - c) / den, -0.5, 0.5) : 0.0;
        const double semitones = 12.0 * std::log2 ((static_cast<double> (k) + delta) * binHz / a4Hz);
        const double turn = 2.0 * std::numbers::pi * (semitones - std::round (semitones));
        const double w = v;
        re += w * std::cos (turn);
        im += w * std::sin (turn);
        weight += w;
    }
    if (! (weight > 0.0))
        return;

    // A frame counts by how well its own peaks agree (0..1): noise and drums, whose peaks fall
    // anywhere, hardly move the average, and neither do they age it.
    const double frameRe = re / weight, frameIm = im / weight;
    const double agreement = std::hypot (frameRe, frameIm);
    const double age = std::pow (decay, agreement);
    sumRe = age * sumRe + frameRe;
    sumIm = age * sumIm + frameIm;
    sumWeight = age * sumWeight + agreement;
    tonalSeconds += agreement * hopSeconds;

    if (tonalSeconds < provisionalSeconds || std::hypot (sumRe, sumIm) < minAgreement * sumWeight)
        return;

    // atan2 gives −50 .. +50; the boundary's side is kept (see the class comment).
    const double raw = std::atan2 (sumIm, sumRe) * centsPerSemitone / (2.0 * std::numbers::pi);
    if (! hasTrack)
    {
        track = raw < -50.0 + sideMargin ? raw + centsPerSemitone : raw;
        hasTrack = true;
        return;
    }
    double next = track + std::remainder (raw - track, centsPerSemitone);
    if (next > 50.0 + sideMargin)
        next -= centsPerSemitone;
    else if (next < -50.0 - sideMargin)
        next += centsPerSemitone;
    track = next;
}

std::optional<double> TuningEstimator::cents() const noexcept
{
    if (tonalSeconds < settleSeconds)
        return std::nullopt;
    return provisionalCents();
}

std::optional<double> TuningEstimator::provisionalCents() const noexcept
{
    if (! hasTrack || std::hypot (sumRe, sumIm) < minAgreement * sumWeight)
        return std::nullopt;
    // Within sideMargin of the quarter-tone the sharp side is reported, also for an estimate that
    // first settled a little further from it on the flat side.
    if (track < -50.0 + sideMargin)
        return 50.0;
    return std::clamp (track, -50.0, 50.0);
}
