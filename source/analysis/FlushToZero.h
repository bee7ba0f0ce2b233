#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <xmmintrin.h>
#define BRACKMOOR_FLUSH_TO_ZERO_X86 1
#elif defined(__aarch64__)
#define BRACKMOOR_FLUSH_TO_ZERO_ARM64 1
#endif

// Flush-to-zero and denormals-are-zero on the calling thread while the object lives: results too
// small for a normal float become 0, and denormal inputs count as 0. Denormal arithmetic can cost
// tens of times more than normal arithmetic on some processors, so a stretch of near-silence or
// hostile input would otherwise make the analysis fall far behind. Where the analysis runs: the
// worker thread and the command-line analyser (the audio callback has JUCE's equivalent).
// On x86 the FTZ and DAZ bits of MXCSR, on 64-bit ARM the FZ bit of FPCR; elsewhere nothing.
class ScopedFlushToZero
{
public:
    ScopedFlushToZero() noexcept : saved (read()) { write (saved | bits); }
    ~ScopedFlushToZero() { write (saved); }

    ScopedFlushToZero (const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator= (const ScopedFlushToZero&) = delete;

    // Whether the calling thread flushes now; always false where the platform has no such mode.
    static bool isActive() noexcept { return bits != 0 && (read() & bits) == bits; }

private:
#if BRACKMOOR_FLUSH_TO_ZERO_X86
    static constexpr std::uint64_t bits = 0x8040; // FTZ (bit 15) and DAZ (bit 6)
    static std::uint64_t read() noexcept { return _mm_getcsr(); }
    static void write (std::uint64_t value) noexcept { _mm_setcsr (static_cast<unsigned int> (value)); }
#elif BRACKMOOR_FLUSH_TO_ZERO_ARM64
    static constexpr std::uint64_t bits = std::uint64_t { 1 } << 24; // FZ
    static std::uint64_t read() noexcept
    {
        std::uint64_t value = 0;
        asm volatile("mrs %0, fpcr"
                     : "=r"(value));
        return value;
    }
    static void write (std::uint64_t value) noexcept { asm volatile("msr fpcr, %0"
                                                                    :
                                                                    : "r"(value)); }
#else
    static constexpr std::uint64_t bits = 0;
    static std::uint64_t read() noexcept { return 0; }
    static void write (std::uint64_t) noexcept {}
#endif

    const std::uint64_t saved;
};
