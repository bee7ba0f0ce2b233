#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// The entry points that libFuzzer (or the replay driver) calls.
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

// Reads a fuzzer's input front to back. Past the end every read gives zero bytes, so any input,
// however short, describes a complete scenario.
namespace fuzz
{
class Input
{
public:
    Input (const std::uint8_t* bytes, std::size_t count) noexcept : data (bytes), size (count) {}

    bool empty() const noexcept { return position >= size; }
    std::size_t remaining() const noexcept { return empty() ? 0 : size - position; }

    // A value made from the next sizeof (T) bytes (zero-padded at the end of the input).
    template <class T>
    T take() noexcept
    {
        static_assert (std::is_trivially_copyable_v<T>);
        unsigned char bytes[sizeof (T)] {};
        const auto n = std::min (sizeof (T), remaining());
        if (n > 0)
            std::memcpy (bytes, data + position, n);
        position += sizeof (T);
        T value;
        std::memcpy (&value, bytes, sizeof (T));
        return value;
    }

    std::uint8_t byte() noexcept { return take<std::uint8_t>(); }

    // A number in 0 .. count - 1 from one byte (count ≤ 256).
    unsigned choose (unsigned count) noexcept { return byte() % count; }

    // Copies the next n bytes (zero past the end) into destination.
    void copyTo (void* destination, std::size_t n) noexcept
    {
        std::memset (destination, 0, n);
        const auto available = std::min (n, remaining());
        if (available > 0)
            std::memcpy (destination, data + position, available);
        position += n;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

// A broken invariant: says which, and aborts so that the fuzzer keeps the input.
[[noreturn]] inline void fail (const char* what, const char* detail = "")
{
    std::fprintf (stderr, "\nFUZZ CHECK FAILED: %s %s\n", what, detail);
    std::fflush (stderr);
    std::abort();
}

inline void check (bool condition, const char* what, const char* detail = "")
{
    if (! condition)
        fail (what, detail);
}
} // namespace fuzz
