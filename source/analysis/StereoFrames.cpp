#include "analysis/StereoFrames.h"

#include <algorithm>
#include <cassert>

namespace
{
    // frame[i] = ring[(oldest + i) mod n]·window[i], as two contiguous runs.
    void windowRotated (std::size_t n, std::size_t oldest, const float* __restrict ring,
                        const float* __restrict window, float* __restrict frame) noexcept
    {
        const std::size_t firstPart = n - oldest;
        for (std::size_t i = 0; i < firstPart; ++i)
            frame[i] = ring[oldest + i] * window[i];
        for (std::size_t i = firstPart; i < n; ++i)
            frame[i] = ring[i - firstPart] * window[i];
    }

    // Adds the squares of the ring's samples to sum in ring order, oldest first.
    double addSquaresRotated (double sum, std::size_t n, std::size_t oldest, const float* ring) noexcept
    {
        for (std::size_t i = oldest; i < n; ++i)
            sum += static_cast<double> (ring[i] * ring[i]);
        for (std::size_t i = 0; i < oldest; ++i)
            sum += static_cast<double> (ring[i] * ring[i]);
        return sum;
    }

    template <typename Power>
    void addPower (std::size_t bins, const ComplexBin* __restrict spectrum, Power* __restrict power) noexcept
    {
        for (std::size_t i = 0; i < bins; ++i)
            power[i] += static_cast<Power> (spectrum[i].re * spectrum[i].re + spectrum[i].im * spectrum[i].im);
    }
}

template <typename Power>
void StereoFrames<Power>::prepare (std::size_t size, std::size_t firstBin, std::size_t lastBin)
{
    assert (size >= 4 && (size & (size - 1)) == 0 && lastBin < size / 2);
    transform.prepare (size);
    ringLeft.assign (size, 0.0f);
    ringRight.assign (size, 0.0f);
    window = hannWindow (size);
    frame.assign (size, 0.0f);
    spectrum.assign (size / 2, ComplexBin {});
    powerBins.assign (size / 2, Power {});
    frameSize = size;
    firstKept = firstBin;
    keptCount = lastBin >= firstBin ? lastBin - firstBin + 1 : 0;
    clear();
}

template <typename Power>
void StereoFrames<Power>::release()
{
    transform = PackedRealFft {};
    for (auto* v : { &ringLeft, &ringRight, &window, &frame })
        std::vector<float>().swap (*v);
    std::vector<ComplexBin>().swap (spectrum);
    std::vector<Power>().swap (powerBins);
    frameSize = firstKept = keptCount = 0;
    writePosition = 0;
}

template <typename Power>
void StereoFrames<Power>::clear() noexcept
{
    std::fill (ringLeft.begin(), ringLeft.end(), 0.0f);
    std::fill (ringRight.begin(), ringRight.end(), 0.0f);
    writePosition = 0;
}

template <typename Power>
void StereoFrames<Power>::computePower (double* sumOfSquares) noexcept
{
    const std::size_t n = transform.size();
    if (n == 0)
        return;

    Power* kept = powerBins.data() + firstKept;
    std::fill (kept, kept + keptCount, Power {});
    for (const auto* ring : { &ringLeft, &ringRight })
    {
        windowRotated (n, writePosition, ring->data(), window.data(), frame.data());
        if (sumOfSquares != nullptr)
            *sumOfSquares = addSquaresRotated (*sumOfSquares, n, writePosition, ring->data());
        transform.forward (frame, spectrum);
        addPower (keptCount, spectrum.data() + firstKept, kept);
    }
}

template class StereoFrames<float>;
template class StereoFrames<double>;
