#pragma once

#include <span>

// The natural logarithm of each value, in place, with std::log's result for every float.
//
// With the GNU C library on x86-64 processors that have AVX2 and FMA, eight values at a time by
// the library's own method (its single-precision logarithm there: a 16-entry table of 1/c and
// log c around which a cubic in double precision approximates log1p, the same fused operations
// in the same order), so that results stay those of the scalar calls to the bit; elsewhere
// std::log one value at a time. Allocates nothing.
void logInPlace (std::span<float> values) noexcept;

// Whether logInPlace runs its eight-at-a-time form on this processor.
bool logInPlaceIsVectorised() noexcept;
