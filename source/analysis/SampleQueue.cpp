#include "analysis/SampleQueue.h"

#include "analysis/SampleRates.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#define BRACKMOOR_X86 1
#else
#define BRACKMOOR_X86 0
#endif

namespace
{
// NaN and infinities have all exponent bits set; such a sample becomes 0.
inline std::uint32_t sanitised (std::uint32_t bits) noexcept
{
    const std::uint32_t finite = (bits & 0x7f800000u) != 0x7f800000u;
    return bits & (0u - finite);
}

// What one pass over a block needs: the channels (sanitised in place), where the frames go (three
// 64-bit words each: both samples' bits, the position, the generation) and the peak so far.
struct BlockWriter
{
    float* left;
    float* right; // the channel queued as right: == left for mono
    bool stereo;
    std::uint64_t* out = nullptr; // ring words for sample `from` of the pass, or null when not queueing
    std::uint64_t position = 0;   // position of sample 0 of the block
    std::uint64_t generationWord = 0;
    float peak = 0.0f;
};

// Sanitises samples [from, to) in place, raises the peak, and writes their frames when queueing.
// Returns where it stopped; the vector versions leave a tail for this one.
std::uint32_t runScalar (BlockWriter& b, std::uint32_t from, std::uint32_t j, std::uint32_t to) noexcept
{
    for (; j < to; ++j)
    {
        const auto l = sanitised (std::bit_cast<std::uint32_t> (b.left[j]));
        b.left[j] = std::bit_cast<float> (l);
        auto r = l;
        if (b.stereo)
        {
            r = sanitised (std::bit_cast<std::uint32_t> (b.right[j]));
            b.right[j] = std::bit_cast<float> (r);
        }
        b.peak = std::max ({ b.peak, std::fabs (std::bit_cast<float> (l)), std::fabs (std::bit_cast<float> (r)) });
        if (b.out != nullptr)
        {
            auto* frame = b.out + 3 * std::size_t { j - from };
            frame[0] = SampleQueue::packSamples (l, r);
            frame[1] = b.position + j;
            frame[2] = b.generationWord;
        }
    }
    return j;
}

#if BRACKMOOR_X86
// Four samples of one channel, sanitised; written back only when something had to change, so
// the usual case costs the host buffer no stores.
inline __m128i cleanFour (float* p) noexcept
{
    const auto exponent = _mm_set1_epi32 (0x7f800000);
    const auto x = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (p));
    const auto bad = _mm_cmpeq_epi32 (_mm_and_si128 (x, exponent), exponent);
    if (_mm_movemask_epi8 (bad) == 0)
        return x;
    const auto y = _mm_andnot_si128 (bad, x);
    _mm_storeu_si128 (reinterpret_cast<__m128i*> (p), y);
    return y;
}

inline float horizontalMax (__m128 v) noexcept
{
    v = _mm_max_ps (v, _mm_movehl_ps (v, v));
    v = _mm_max_ss (v, _mm_shuffle_ps (v, v, 1));
    return _mm_cvtss_f32 (v);
}

// SSE2: four frames per step, six 16-byte stores.
std::uint32_t runSse2 (BlockWriter& b, std::uint32_t from, std::uint32_t to) noexcept
{
    const auto absMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    const auto two = _mm_set1_epi64x (2);
    const auto g = _mm_set1_epi64x (static_cast<long long> (b.generationWord));
    auto p = _mm_set_epi64x (static_cast<long long> (b.position + from + 1), static_cast<long long> (b.position + from));
    auto peak = _mm_setzero_ps();

    auto j = from;
    for (; j + 4 <= to; j += 4)
    {
        const auto l = cleanFour (b.left + j);
        const auto r = b.stereo ? cleanFour (b.right + j) : l;
        peak = _mm_max_ps (peak, _mm_and_ps (_mm_castsi128_ps (l), absMask));
        peak = _mm_max_ps (peak, _mm_and_ps (_mm_castsi128_ps (r), absMask));
        if (b.out == nullptr)
            continue;

        auto* target = reinterpret_cast<__m128i*> (b.out + 3 * std::size_t { j - from });
        for (const auto lr : { _mm_unpacklo_epi32 (l, r), _mm_unpackhi_epi32 (l, r) }) // two frames each
        {
            _mm_storeu_si128 (target, _mm_unpacklo_epi64 (lr, p));     // l r  | pos
            _mm_storeu_si128 (target + 1, _mm_unpackhi_epi64 (g, lr)); // gen  | l r
            _mm_storeu_si128 (target + 2, _mm_unpackhi_epi64 (p, g));  // pos  | gen
            p = _mm_add_epi64 (p, two);
            target += 3;
        }
    }
    b.peak = std::max (b.peak, horizontalMax (peak));
    return runScalar (b, from, j, to);
}

// AVX2: the same frames as 32-byte stores, three per four frames.
__attribute__ ((target ("avx2"))) std::uint32_t runAvx2 (BlockWriter& b, std::uint32_t from, std::uint32_t to) noexcept
{
    const auto absMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    const auto two = _mm_set1_epi64x (2);
    const auto g = _mm_set1_epi64x (static_cast<long long> (b.generationWord));
    auto p01 = _mm_set_epi64x (static_cast<long long> (b.position + from + 1), static_cast<long long> (b.position + from));
    auto peak = _mm_setzero_ps();

    auto j = from;
    for (; j + 4 <= to; j += 4)
    {
        const auto l = cleanFour (b.left + j);
        const auto r = b.stereo ? cleanFour (b.right + j) : l;
        peak = _mm_max_ps (peak, _mm_and_ps (_mm_castsi128_ps (l), absMask));
        peak = _mm_max_ps (peak, _mm_and_ps (_mm_castsi128_ps (r), absMask));
        if (b.out == nullptr)
            continue;

        const auto lr01 = _mm_unpacklo_epi32 (l, r);
        const auto lr23 = _mm_unpackhi_epi32 (l, r);
        const auto p23 = _mm_add_epi64 (p01, two);
        auto* target = reinterpret_cast<__m256i*> (b.out + 3 * std::size_t { j - from });
        _mm256_storeu_si256 (target, _mm256_set_m128i (_mm_unpackhi_epi64 (g, lr01), _mm_unpacklo_epi64 (lr01, p01)));
        _mm256_storeu_si256 (target + 1, _mm256_set_m128i (_mm_unpacklo_epi64 (lr23, p23), _mm_unpackhi_epi64 (p01, g)));
        _mm256_storeu_si256 (target + 2, _mm256_set_m128i (_mm_unpackhi_epi64 (p23, g), _mm_unpackhi_epi64 (g, lr23)));
        p01 = _mm_add_epi64 (p23, two);
    }
    b.peak = std::max (b.peak, horizontalMax (peak));
    return runScalar (b, from, j, to);
}
#endif

void run (BlockWriter& b, std::uint32_t from, std::uint32_t to, bool wide) noexcept
{
    if (from >= to)
        return;
#if BRACKMOOR_X86
    if (wide)
        runAvx2 (b, from, to);
    else
        runSse2 (b, from, to);
#else
    (void) wide;
    runScalar (b, from, from, to);
#endif
}
} // namespace

std::uint32_t SampleQueue::capacityFor (double sampleRate) noexcept
{
    if (! isAnalysisRate (sampleRate))
        return 0;
    std::uint32_t capacity = 1;
    while (static_cast<double> (capacity) < minimumQueueSeconds * sampleRate && capacity < (1u << 30))
        capacity *= 2;
    return capacity;
}

void SampleQueue::prepare (double sampleRate, std::uint32_t startIndex)
{
    const auto capacity = capacityFor (sampleRate);
    ring.assign (std::size_t { capacity } * wordsPerFrame, 0);
    if (capacity == 0)
        ring.shrink_to_fit();
    useWideVectors (true);
    ringMask = capacity > 0 ? capacity - 1 : 0;

    firstIndex = startIndex;
    readIndex.store (startIndex);
    writeIndex.store (startIndex);
    droppedFrames.store (0);
    samplePosition = 0;
    lastAnalyse = false;

    // A reset asked for before this run has nothing left to discard: left pending, it would wipe
    // the first result this run confirms at the next restart.
    discardRequested.store (false);
    generation.fetch_add (1);
}

void SampleQueue::useWideVectors (bool wide) noexcept
{
#if BRACKMOOR_X86
    wideVectors = wide && __builtin_cpu_supports ("avx2");
#else
    (void) wide;
    wideVectors = false;
#endif
}

void SampleQueue::pushBlock (float* const* channels, int numSamples, int numChannels, bool analyse) noexcept
{
    if (analyse && ! lastAnalyse)
        generation.fetch_add (1); // a playback or analysis start begins a new generation
    lastAnalyse = analyse;

    const auto g = generation.load();
    auto w = writeIndex.load (std::memory_order_relaxed);
    const auto r = readIndex.load (std::memory_order_acquire);

    const auto n = static_cast<std::uint32_t> (std::max (numSamples, 0));
    const bool stereo = numChannels > 1;
    BlockWriter writer { channels[0], stereo ? channels[1] : channels[0], stereo };

    std::uint32_t count = 0;
    const bool queueing = analyse && ! ring.empty();
    if (queueing)
    {
        // The read index taken above can only understate the free space, so this never overwrites.
        const std::uint32_t used = w - r;
        const std::uint32_t free = used > ringMask ? 0u : ringMask + 1u - used;
        count = std::min (n, free);

        // The queued samples are the first `count` of the block; the ring wraps at most once.
        const auto start = w & ringMask;
        const auto first = std::min (count, ringMask + 1u - start);
        writer.position = samplePosition;
        writer.generationWord = std::uint64_t { static_cast<std::uint32_t> (g) };
        writer.out = ring.data() + std::size_t { start } * wordsPerFrame;
        run (writer, 0, first, wideVectors);
        writer.out = ring.data(); // after a wrap, slot 0 holds sample `first`
        run (writer, first, count, wideVectors);
        w += count;
        writeIndex.store (w, std::memory_order_release);
    }
    writer.out = nullptr;
    run (writer, count, n, wideVectors); // sanitised and metered, not queued
    const auto peak = writer.peak;
    samplePosition += static_cast<std::uint64_t> (n);

    if (queueing && count < n)
    {
        droppedFrames.fetch_add (n - count);
        generation.fetch_add (1); // the next block starts a generation without the gap
    }

    auto current = inputPeak.load (std::memory_order_relaxed);
    while (peak > current && ! inputPeak.compare_exchange_weak (current, peak))
    {
    }
}
