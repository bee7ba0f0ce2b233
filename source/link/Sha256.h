#pragma once

// SHA-256 (FIPS 180-4), for names derived from values that cannot be used verbatim: a truncated
// digest names a shared-memory object without a collision anybody could search for.

#include <array>
#include <cstdint>
#include <string_view>

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256 (std::string_view bytes) noexcept;
