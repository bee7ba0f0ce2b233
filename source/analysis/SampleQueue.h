#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <vector>

// One queued stereo sample.
struct QueueFrame
{
    float left = 0.0f;          // sanitised: NaN and infinities already replaced by 0
    float right = 0.0f;         // equal to left for mono input
    std::uint64_t samplePosition = 0; // samples passed through pushBlock since the last prepare
    std::int32_t generation = 0;      // analysis generation when the block holding it began
};

// The audio-facing half of the analysis worker: a lock-free single-producer/single-consumer ring
// of stamped frames between the audio thread and the analysis thread, with its counters.
//
// Every reason to forget the evidence gathered so far is expressed by incrementing `generation`;
// the consumer restarts its detectors when it sees the number change.
class SampleQueue
{
public:
    SampleQueue() = default;
    SampleQueue (const SampleQueue&) = delete;
    SampleQueue& operator= (const SampleQueue&) = delete;

    // Smallest power of two not below twice the sample rate: at least two seconds of audio. 0 for
    // a rate outside the analysis range (SampleRates.h).
    static std::uint32_t capacityFor (double sampleRate) noexcept;

    // Sizes the ring for the rate, clears indices and counters, starts a new generation. For a
    // rate outside the analysis range the ring is emptied: blocks are then sanitised and metered
    // but not queued. Allocates: call only while no producer and no consumer run.
    void prepareQueue (double sampleRate);

    // Audio thread. Replaces NaN and infinite samples of the given channels by 0 in place, raises
    // the input peak, and queues the block when `analyse` is set. numChannels is 1 or 2.
    void pushBlock (float* const* channels, int numSamples, int numChannels, bool analyse) noexcept;

    // Any thread: forget the evidence gathered so far (the confirmed result survives).
    void restartAnalysis() noexcept { generation.fetch_add (1); }

    // Message thread ("Reset analysis"): forget the evidence and the confirmed result too.
    void discardAnalysis() noexcept
    {
        discardRequested.store (true);
        generation.fetch_add (1);
    }

    // Message thread: the largest absolute input sample since the previous call.
    float takeInputPeak() noexcept { return inputPeak.exchange (0.0f); }

    std::uint64_t getDroppedFrames() const noexcept { return droppedFrames.load(); }
    std::uint32_t getCapacity() const noexcept { return static_cast<std::uint32_t> (queue.size() / wordsPerFrame); }

    // Consumer side (the analysis thread only): the frame at a free-running index.
    QueueFrame frameAt (std::uint32_t index) const noexcept
    {
        const auto* words = queue.data() + std::size_t { index & queueMask } * wordsPerFrame;
        return { std::bit_cast<float> (static_cast<std::uint32_t> (words[0])),
                 std::bit_cast<float> (static_cast<std::uint32_t> (words[0] >> 32)),
                 words[1],
                 static_cast<std::int32_t> (static_cast<std::uint32_t> (words[2])) };
    }

    // A frame is stored as three 64-bit words (both samples' bits, the position, the generation)
    // so that the audio thread's copy loop vectorises.
    static constexpr std::size_t wordsPerFrame = 3;
    static constexpr std::uint64_t packSamples (std::uint32_t leftBits, std::uint32_t rightBits) noexcept
    {
        return std::uint64_t { leftBits } | (std::uint64_t { rightBits } << 32);
    }

    // Shared with the consumer and the editor; see the class comment for who writes what.
    std::atomic<float> inputPeak { 0.0f };

protected:
    std::vector<std::uint64_t> queue; // the ring, wordsPerFrame words per frame
    std::uint32_t queueMask = 0;
    std::uint64_t samplePosition = 0; // audio thread: position of the next sample
    bool lastAnalyse = false;         // audio thread: analyse flag of the previous block
    bool wideVectors = false;         // the processor has 256-bit vector stores

public:
    std::atomic<std::uint32_t> readIndex { 0 };  // frames consumed (free-running)
    std::atomic<std::uint32_t> writeIndex { 0 }; // frames produced (free-running)
    std::atomic<std::int32_t> generation { 0 };  // only ever incremented
    std::atomic<bool> discardRequested { false };
    std::atomic<std::uint64_t> droppedFrames { 0 };
};
