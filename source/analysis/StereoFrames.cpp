#include "analysis/StereoFrames.h"

#include <algorithm>
#include <cassert>

namespace
{
// The sum of the squares of the ring's samples, oldest first.
double sumSquaresInOrder (double sum, std::size_t n, std::size_t oldest, const float* ring) noexcept
{
    for (std::size_t i = oldest; i < n; ++i)
        sum += static_cast<double> (ring[i] * ring[i]);
    for (std::size_t i = 0; i < oldest; ++i)
        sum += static_cast<double> (ring[i] * ring[i]);
    return sum;
}

// The same sum in eight running sums, which vectorise (n is a power of two, at least 4).
[[gnu::always_inline]] inline double sumSquaresInLanesBody (std::size_t n, const float* __restrict ring) noexcept
{
    double lanes[8] {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t j = 0; j < 8; ++j)
            lanes[j] += static_cast<double> (ring[i + j] * ring[i + j]);
    double sum = 0.0;
    for (; i < n; ++i)
        sum += static_cast<double> (ring[i] * ring[i]);
    for (const double lane : lanes)
        sum += lane;
    return sum;
}

// power[i] = (or +=) re² + im² of bin i, the square in single precision.
template <bool add, typename Power>
[[gnu::always_inline]] inline void storePowerBody (std::size_t bins, const ComplexBin* __restrict spectrum, Power* __restrict power) noexcept
{
    for (std::size_t i = 0; i < bins; ++i)
    {
        const auto p = static_cast<Power> (spectrum[i].re * spectrum[i].re + spectrum[i].im * spectrum[i].im);
        power[i] = add ? power[i] + p : p;
    }
}

// Each built for the baseline processor and for AVX2, which converts and adds four doubles at a
// time (no fused multiply-add, so both give the same results).
double sumSquaresInLanesBaseline (std::size_t n, const float* ring) noexcept { return sumSquaresInLanesBody (n, ring); }

template <bool add, typename Power>
void storePowerBaseline (std::size_t bins, const ComplexBin* spectrum, Power* power) noexcept
{
    storePowerBody<add> (bins, spectrum, power);
}

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
__attribute__ ((target ("avx2"))) double sumSquaresInLanesAvx2 (std::size_t n, const float* ring) noexcept
{
    return sumSquaresInLanesBody (n, ring);
}

template <bool add, typename Power>
__attribute__ ((target ("avx2"))) void storePowerAvx2 (std::size_t bins, const ComplexBin* spectrum, Power* power) noexcept
{
    storePowerBody<add> (bins, spectrum, power);
}

const bool processorHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") != 0;
}();
#endif

double sumSquaresInLanes (std::size_t n, const float* ring) noexcept
{
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    if (processorHasAvx2)
        return sumSquaresInLanesAvx2 (n, ring);
#endif
    return sumSquaresInLanesBaseline (n, ring);
}

template <bool add, typename Power>
void storePower (std::size_t bins, const ComplexBin* spectrum, Power* power) noexcept
{
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    if (processorHasAvx2)
    {
        storePowerAvx2<add> (bins, spectrum, power);
        return;
    }
#endif
    storePowerBaseline<add> (bins, spectrum, power);
}
} // namespace

template <typename Power>
void StereoFrames<Power>::prepare (std::size_t size, std::size_t firstBin, std::size_t lastBin, Channels kept)
{
    assert (size >= 4 && (size & (size - 1)) == 0 && lastBin < size / 2);
    transform.prepare (size);
    channels = kept;
    ringLeft.assign (2 * size, 0.0f);
    if (channels == Channels::mid)
        std::vector<float>().swap (ringRight);
    else
        ringRight.assign (2 * size, 0.0f);
    window = hannWindow (size);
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
    for (auto* v : { &ringLeft, &ringRight, &window })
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

    // Only the kept bins are untangled (none: an empty range). The left channel's power is stored
    // and the right one's added: the same as adding both to zero, since no power is −0.
    const std::size_t firstWanted = keptCount == 0 ? 1 : firstKept;
    const std::size_t lastWanted = keptCount == 0 ? 0 : firstKept + keptCount - 1;
    Power* kept = powerBins.data() + firstKept;
    for (const auto* ring : { &ringLeft, &ringRight })
    {
        if (ring->empty())
            continue;
        const auto newest = std::span<const float> (*ring).subspan (writePosition, n);
        if (sumOfSquares != nullptr)
            *sumOfSquares += sumSquaresInLanes (n, ring->data());
        transform.forwardWindowedBins (newest, window, spectrum, firstWanted, lastWanted);
        if (ring == &ringLeft)
            storePower<false> (keptCount, spectrum.data() + firstKept, kept);
        else
            storePower<true> (keptCount, spectrum.data() + firstKept, kept);
    }
}

template <typename Power>
double StereoFrames<Power>::sumOfSquaresInOrder() const noexcept
{
    if (frameSize == 0)
        return 0.0;
    const double left = sumSquaresInOrder (0.0, frameSize, writePosition, ringLeft.data());
    return ringRight.empty() ? left : sumSquaresInOrder (left, frameSize, writePosition, ringRight.data());
}

template class StereoFrames<float>;
template class StereoFrames<double>;
