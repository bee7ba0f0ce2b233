/*
 * Hashes a byte string in one call. Full 64-byte blocks go to the compression step straight from
 * the caller's memory; the remainder is copied into a padded tail of one or two further blocks.
 * Eight 32-bit words carry the result from block to block, so the blocks must be processed in
 * order, and at the end they are written out as the digest. No state outlives a call.
 */
#include "link/Sha256.h"

#include <cstddef>

namespace
{
constexpr std::array<std::uint32_t, 64> roundConstants {
    0x428a2f98u,
    0x71374491u,
    0xb5c0fbcfu,
    0xe9b5dba5u,
    0x3956c25bu,
    0x59f111f1u,
    0x923f82a4u,
    0xab1c5ed5u,
    0xd807aa98u,
    0x12835b01u,
    0x243185beu,
    0x550c7dc3u,
    0x72be5d74u,
    0x80deb1feu,
    0x9bdc06a7u,
    0xc19bf174u,
    0xe49b69c1u,
    0xefbe4786u,
    0x0fc19dc6u,
    0x240ca1ccu,
    0x2de92c6fu,
    0x4a7484aau,
    0x5cb0a9dcu,
    0x76f988dau,
    0x983e5152u,
    0xa831c66du,
    0xb00327c8u,
    0xbf597fc7u,
    0xc6e00bf3u,
    0xd5a79147u,
    0x06ca6351u,
    0x14292967u,
    0x27b70a85u,
    0x2e1b2138u,
    0x4d2c6dfcu,
    0x53380d13u,
    0x650a7354u,
    0x766a0abbu,
    0x81c2c92eu,
    0x92722c85u,
    0xa2bfe8a1u,
    0xa81a664bu,
    0xc24b8b70u,
    0xc76c51a3u,
    0xd192e819u,
    0xd6990624u,
    0xf40e3585u,
    0x106aa070u,
    0x19a4c116u,
    0x1e376c08u,
    0x2748774cu,
    0x34b0bcb5u,
    0x391c0cb3u,
    0x4ed8aa4au,
    0x5b9cca4fu,
    0x682e6ff3u,
    0x748f82eeu,
    0x78a5636fu,
    0x84c87814u,
    0x8cc70208u,
    0x90befffau,
    0xa4506cebu,
    0xbef9a3f7u,
    0xc67178f2u,
};

constexpr std::uint32_t rotateRight (std::uint32_t x, int n) noexcept
{
    // n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
    // 32-bit value.
    return (x >> n) | (x << (32 - n));
}

void compress (std::array<std::uint32_t, 8>& state, const std::uint8_t* block) noexcept
{
    std::array<std::uint32_t, 64> w {};
    // Assembling each word from bytes gives big-endian order on every host and needs no alignment:
    // 61 62 63 80 becomes 0x61626380. The casts come before the shifts because a promoted byte is
    // a signed int.
    for (std::size_t i = 0; i < 16; ++i)
        w[i] = static_cast<std::uint32_t> (block[4 * i]) << 24 | static_cast<std::uint32_t> (block[4 * i + 1]) << 16
               | static_cast<std::uint32_t> (block[4 * i + 2]) << 8 | static_cast<std::uint32_t> (block[4 * i + 3]);
    for (std::size_t i = 16; i < 64; ++i)
    {
        const std::uint32_t s0 = rotateRight (w[i - 15], 7) ^ rotateRight (w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotateRight (w[i - 2], 17) ^ rotateRight (w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    // The binding copies the array, so state keeps its old values until the rounds' results are
    // added to them.
    auto [a, b, c, d, e, f, g, h] = state;
    for (std::size_t i = 0; i < 64; ++i)
    {
        const std::uint32_t t1 = h + (rotateRight (e, 6) ^ rotateRight (e, 11) ^ rotateRight (e, 25)) + ((e & f) ^ (~e & g))
                                 + roundConstants[i] + w[i];
        const std::uint32_t t2 = (rotateRight (a, 2) ^ rotateRight (a, 13) ^ rotateRight (a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Each variable takes its neighbour's old value, so the order matters: e must read d
        // before d is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const std::array<std::uint32_t, 8> worked { a, b, c, d, e, f, g, h };
    for (std::size_t i = 0; i < 8; ++i)
        state[i] += worked[i];
}
} // namespace

Sha256Digest sha256 (std::string_view bytes) noexcept
{
    std::array<std::uint32_t, 8> state { 0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                         0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u };

    const auto* data = reinterpret_cast<const std::uint8_t*> (bytes.data());
    // Rounds down to a multiple of 64: 150 bytes give 128, leaving 22 for the tail.
    const std::size_t whole = bytes.size() - bytes.size() % 64;
    for (std::size_t offset = 0; offset < whole; offset += 64)
        compress (state, data + offset);

    // The rest, a 1 bit, zeros and the message length in bits: one block or two.
    std::array<std::uint8_t, 128> tail {};
    const std::size_t rest = bytes.size() - whole;
    for (std::size_t i = 0; i < rest; ++i)
        tail[i] = data[whole + i];
    tail[rest] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes after the rest. With 55 left over they just
    // fill one block; with 56 a second is needed.
    const std::size_t tailSize = rest < 56 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t> (bytes.size()) * 8;
    // Writes the length from its lowest byte backwards: 3 input bytes are 24 bits, so the last
    // tail byte is 0x18.
    for (std::size_t i = 0; i < 8; ++i)
        tail[tailSize - 1 - i] = static_cast<std::uint8_t> (bits >> (8 * i));
    for (std::size_t offset = 0; offset < tailSize; offset += 64)
        compress (state, tail.data() + offset);

    Sha256Digest digest {};
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t k = 0; k < 4; ++k)
            digest[4 * i + k] = static_cast<std::uint8_t> (state[i] >> (24 - 8 * k));
    return digest;
}
