#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <vector>

// One queued stereo sample.
struct QueueFrame
{
    float left = 0.0f;                // sanitised: NaN and infinities already replaced by 0
    float right = 0.0f;               // equal to left for mono input
    std::uint64_t samplePosition = 0; // samples passed through pushBlock since the last prepare
    std::int32_t generation = 0;      // analysis generation when the block holding it began
};

// A lock-free single-producer/single-consumer ring of stamped stereo frames between the audio
// thread and the analysis thread, with its counters. The audio thread pushes blocks; the analysis
// thread drains frames; the editor takes the input peak and the dropped-frame count.
//
// Every reason to forget the evidence gathered so far is expressed as a new generation (a number
// that is only ever incremented); the consumer restarts its detectors when it sees it change.
class SampleQueue
{
public:
    SampleQueue() = default;
    SampleQueue (const SampleQueue&) = delete;
    SampleQueue& operator= (const SampleQueue&) = delete;

    // Smallest power of two not below minimumQueueSeconds of audio. 0 for a rate outside the
    // analysis range (SampleRates.h).
    static std::uint32_t capacityFor (double sampleRate) noexcept;
    static constexpr double minimumQueueSeconds = 2.0;

    // Sizes the ring for the rate, empties it, clears the counters and any pending discard
    // request, and starts a new generation. For a rate outside the analysis range the ring is
    // emptied: blocks are then sanitised and metered but not queued. The free-running frame
    // indices start at startIndex (tests start them just below their 32-bit wrap). Allocates: call
    // only while no producer and no consumer run.
    void prepare (double sampleRate, std::uint32_t startIndex = 0);

    //==========================================================================
    // Producer: the audio thread.

    // Replaces NaN and infinite samples of the given channels by 0 in place, raises the input
    // peak, and queues the block when `analyse` is set. numChannels is 1 or 2.
    void pushBlock (float* const* channels, int numSamples, int numChannels, bool analyse) noexcept;

    //==========================================================================
    // Any thread.

    // Forget the evidence gathered so far (the confirmed result survives).
    void restartAnalysis() noexcept { generation.fetch_add (1); }

    // "Reset analysis": forget the evidence and the confirmed result too.
    void discardAnalysis() noexcept
    {
        discardRequested.store (true);
        generation.fetch_add (1);
    }

    // The largest absolute input sample since the previous call.
    float takeInputPeak() noexcept { return inputPeak.exchange (0.0f); }

    std::uint64_t getDroppedFrames() const noexcept { return droppedFrames.load(); }
    std::uint32_t getCapacity() const noexcept { return static_cast<std::uint32_t> (ring.size() / wordsPerFrame); }

    // Frames queued and not yet drained.
    std::uint32_t queuedFrames() const noexcept
    {
        const auto r = readIndex.load (std::memory_order_acquire); // first: the write index never trails it
        return writeIndex.load (std::memory_order_acquire) - r;
    }

    // Frames queued since prepare, drained or not (wraps at 2^32).
    std::uint32_t framesQueuedSincePrepare() const noexcept { return writeIndex.load (std::memory_order_acquire) - firstIndex; }

    std::int32_t currentGeneration() const noexcept { return generation.load(); }

    //==========================================================================
    // Consumer: the analysis thread alone.

    // Hands up to maxFrames queued frames, oldest first, to consume (called as consume (frame) for
    // each QueueFrame), then frees their space for the producer. Returns how many it took.
    // Frames counted by queuedFrames() before a generation was read carry that generation or an
    // older one.
    template <typename Consume>
    std::uint32_t drain (std::uint32_t maxFrames, Consume&& consume) noexcept
    {
        auto r = readIndex.load (std::memory_order_relaxed);
        const auto count = std::min (maxFrames, writeIndex.load (std::memory_order_acquire) - r);
        for (std::uint32_t taken = 0; taken < count; ++taken, ++r)
            consume (frameAt (r));
        readIndex.store (r, std::memory_order_release); // the producer sees the freed space once per call
        return count;
    }

    // Whether "Reset analysis" asked, since the last call, to discard the confirmed result too;
    // clears the request.
    bool takeDiscardRequest() noexcept { return discardRequested.exchange (false); }

    //==========================================================================
    // Tests and benchmarks: the 256-bit copy loop is used where the processor has it unless this
    // asks for the 128-bit one. Call only while no producer runs.
    void useWideVectors (bool wide) noexcept;

    // A frame is stored as three 64-bit words (both samples' bits, the position, the generation)
    // so that the audio thread's copy loop vectorises.
    static constexpr std::size_t wordsPerFrame = 3;
    static constexpr std::uint64_t packSamples (std::uint32_t leftBits, std::uint32_t rightBits) noexcept
    {
        return std::uint64_t { leftBits } | (std::uint64_t { rightBits } << 32);
    }

private:
    QueueFrame frameAt (std::uint32_t index) const noexcept
    {
        const auto* words = ring.data() + std::size_t { index & ringMask } * wordsPerFrame;
        return { std::bit_cast<float> (static_cast<std::uint32_t> (words[0])),
                 std::bit_cast<float> (static_cast<std::uint32_t> (words[0] >> 32)),
                 words[1],
                 static_cast<std::int32_t> (static_cast<std::uint32_t> (words[2])) };
    }

    // Set by prepare only.
    std::vector<std::uint64_t> ring; // wordsPerFrame words per frame
    std::uint32_t ringMask = 0;
    std::uint32_t firstIndex = 0;
    bool wideVectors = false; // the processor has 256-bit vector stores

    // Audio thread.
    std::uint64_t samplePosition = 0; // position of the next sample
    bool lastAnalyse = false;         // analyse flag of the previous block

    // Shared.
    std::atomic<std::uint32_t> readIndex { 0 };  // frames consumed (free-running); the consumer writes
    std::atomic<std::uint32_t> writeIndex { 0 }; // frames produced (free-running); the producer writes
    std::atomic<std::int32_t> generation { 0 };  // only ever incremented
    std::atomic<bool> discardRequested { false };
    std::atomic<std::uint64_t> droppedFrames { 0 };
    std::atomic<float> inputPeak { 0.0f };
};
