#pragma once

#include "analysis/SpectralFrames.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

// The newest frame of a stereo stream and its power spectrum, as both detectors take it: a ring
// per channel holding the newest N samples (N a power of two), a Hann window of N, the real
// transform with its work buffers, and the power of bins firstBin .. lastBin of both channels
// summed in Power (double for key detection, float for tempo detection; the square of each bin is
// taken in single precision). Bins outside that range stay 0.
//
// Each ring is stored twice over, slot i also at i + N, so that the newest N samples, oldest
// first, always lie in one run of memory from the write position: the transform reads them there
// and applies the window in its first pass, with no windowed copy in between.
//
// With Channels::mid the frames hold one channel instead, the mid (left + right) / √2, and the
// power is that channel's: what both channels hold in common, at their summed power where they
// agree, for one transform instead of two.
//
// prepare and release allocate; nothing else does.
enum class Channels
{
    both,
    mid,
};

template <typename Power>
class StereoFrames
{
public:
    // Sizes everything for frames of `size` samples (a power of two not below 4) keeping the power
    // of bins firstBin .. lastBin (lastBin < size / 2; none when lastBin < firstBin), and clears.
    void prepare (std::size_t size, std::size_t firstBin, std::size_t lastBin, Channels kept = Channels::both);

    // Frees everything: size() becomes 0 and power() empty.
    void release();

    // Zeroes both rings; the next sample goes to slot 0.
    void clear() noexcept;

    // Stores one sample per channel over the oldest. Call only while prepared.
    void push (float left, float right) noexcept
    {
        if (channels == Channels::mid)
            ringLeft[writePosition] = ringLeft[writePosition + frameSize] = midOf (left, right);
        else
        {
            ringLeft[writePosition] = ringLeft[writePosition + frameSize] = left;
            ringRight[writePosition] = ringRight[writePosition + frameSize] = right;
        }
        if (++writePosition == frameSize)
            writePosition = 0;
    }

    // Stores `count` samples per channel over the oldest, each passed through `clean` first, as
    // `count` calls of push (clean (left[i]), clean (right[i])) would. Call only while prepared.
    template <typename Clean>
    void pushBlock (const float* left, const float* right, std::size_t count, Clean clean) noexcept
    {
        while (count > 0)
        {
            const auto run = std::min (count, frameSize - writePosition);
            float* const toLeft = ringLeft.data() + writePosition;
            if (channels == Channels::mid)
            {
                for (std::size_t i = 0; i < run; ++i)
                    toLeft[i] = midOf (clean (left[i]), clean (right[i]));
                std::copy (toLeft, toLeft + run, toLeft + frameSize);
            }
            else
            {
                float* const toRight = ringRight.data() + writePosition;
                for (std::size_t i = 0; i < run; ++i)
                {
                    toLeft[i] = clean (left[i]);
                    toRight[i] = clean (right[i]);
                }
                std::copy (toLeft, toLeft + run, toLeft + frameSize);
                std::copy (toRight, toRight + run, toRight + frameSize);
            }
            left += run;
            right += run;
            count -= run;
            writePosition += run;
            if (writePosition == frameSize)
                writePosition = 0;
        }
    }

    // The power spectrum of the newest frame, into power(): for the left channel and then the
    // right one, the ring oldest sample first times the window, transformed, each kept bin's
    // re² + im² added. When sumOfSquares is given, the squares of the unwindowed samples of both
    // channels are added to it, summed in an order of their own for speed: they differ from
    // sumOfSquaresInOrder() by at most 2N·2^−52 times the sum.
    void computePower (double* sumOfSquares = nullptr) noexcept;

    // The square of every sample in the rings summed one by one from 0 in double: the left ring
    // and then the right one, each oldest sample first.
    double sumOfSquaresInOrder() const noexcept;

    // N, or 0 when unprepared.
    std::size_t size() const noexcept { return frameSize; }

    // One value per bin (N / 2), indexed by bin. Writable, so that what reads a spectrum can be
    // run on a given one.
    std::span<Power> power() noexcept { return powerBins; }
    std::span<const Power> power() const noexcept { return powerBins; }

    // The newest N samples of the left (channel 0) or right channel, oldest first, as the
    // transform takes them before the window; with Channels::mid, channel 0 is the mid and
    // channel 1 is empty.
    std::span<const float> newestSamples (int channel) const noexcept
    {
        const auto& ring = channel == 0 ? ringLeft : ringRight;
        if (ring.empty())
            return {};
        return std::span<const float> (ring).subspan (writePosition, frameSize);
    }

    Channels keptChannels() const noexcept { return channels; }

private:
    static float midOf (float left, float right) noexcept
    {
        constexpr float halfRoot2 = 0.70710678f;
        return (left + right) * halfRoot2;
    }

    Channels channels = Channels::both;
    PackedRealFft transform;
    std::vector<float> ringLeft, ringRight; // the newest N samples per channel, twice over (2N); the mid in ringLeft
    std::vector<float> window;
    std::vector<ComplexBin> spectrum; // work buffer: the transform's N / 2 packed bins
    std::vector<Power> powerBins;
    std::size_t frameSize = 0; // N
    std::size_t firstKept = 0, keptCount = 0;
    std::size_t writePosition = 0; // the slot the next sample overwrites: the oldest once full
};

extern template class StereoFrames<float>;
extern template class StereoFrames<double>;
