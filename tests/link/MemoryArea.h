#pragma once

// A Link area in the test's own memory, for tests that need an area of their own, want to look at
// or poke its bytes, or want one that is unusable.

#include "link/LinkArea.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

namespace linktest
{
struct MemoryArea
{
    // A fresh (zero-filled) area, or one whose magic word is already `magic`; `clock` drives the
    // stale-writer rule.
    explicit MemoryArea (std::uint32_t magic = 0, LinkClock clock = steadyMillis)
        : bytes (withMagic (magic)), area (std::span<std::byte, linkAreaSize> (bytes), std::move (clock))
    {
    }

    std::uint32_t word (std::size_t offset) const
    {
        std::uint32_t w = 0;
        std::memcpy (&w, bytes.data() + offset, sizeof w);
        return w;
    }

    void setWord (std::size_t offset, std::uint32_t w) { std::memcpy (bytes.data() + offset, &w, sizeof w); }

    // The sequence word of the slot of group 1..4.
    std::uint32_t sequence (int group) const { return word (linkSlotOffset (group - 1)); }
    void setSequence (int group, std::uint32_t s) { setWord (linkSlotOffset (group - 1), s); }

    alignas (4) std::array<std::byte, linkAreaSize> bytes;
    LinkArea area;

private:
    static std::array<std::byte, linkAreaSize> withMagic (std::uint32_t magic)
    {
        std::array<std::byte, linkAreaSize> b {};
        std::memcpy (b.data(), &magic, sizeof magic);
        return b;
    }
};
} // namespace linktest
