// The passes of the radix-4 kernel and the loop that runs them (RadixFourKernel). Included by
// SpectralFrames.cpp once per form, each into a namespace of its own: built for the baseline
// processor, for AVX2 and for AVX-512; the kernel runs whichever is fastest on the processor. No
// header is included here, and nothing here may depend on which form it is: all forms do the
// same operations in the same order (the file is compiled without fused multiply-add), so that
// their results are identical.

struct Twiddles3
{
    float r1, i1, r2, i2, r3, i3;
};

// The four outputs of one radix-4 butterfly, for out[b], out[b + q], out[b + 2q], out[b + 3q].
struct Quad
{
    float r0, i0, r1, i1, r2, i2, r3, i3;
};

// y = x·w forward, x·conj(w) inverse.
template <bool inverse>
inline void multiply (float xr, float xi, float wr, float wi, float& yr, float& yi) noexcept
{
    if constexpr (inverse)
    {
        yr = xr * wr + xi * wi;
        yi = xi * wr - xr * wi;
    }
    else
    {
        yr = xr * wr - xi * wi;
        yi = xr * wi + xi * wr;
    }
}

// The butterfly of x0 and the twiddled y1..y3: out0 = (x0 + y2) + (y1 + y3),
// out2 = (x0 + y2) − (y1 + y3), out1 and out3 = (x0 − y2) ∓ i·(y1 − y3) forward, ± inverse.
template <bool inverse>
inline Quad combine (float x0r, float x0i, float y1r, float y1i, float y2r, float y2i, float y3r, float y3i) noexcept
{
    const float a0r = x0r + y2r, a0i = x0i + y2i;
    const float a1r = x0r - y2r, a1i = x0i - y2i;
    const float b0r = y1r + y3r, b0i = y1i + y3i;
    const float b1r = y1r - y3r, b1i = y1i - y3i;

    Quad q {};
    q.r0 = a0r + b0r;
    q.i0 = a0i + b0i;
    q.r2 = a0r - b0r;
    q.i2 = a0i - b0i;

    if constexpr (inverse)
    {
        q.r1 = a1r - b1i;
        q.i1 = a1i + b1r;
        q.r3 = a1r + b1i;
        q.i3 = a1i - b1r;
    }
    else
    {
        q.r1 = a1r + b1i;
        q.i1 = a1i - b1r;
        q.r3 = a1r - b1i;
        q.i3 = a1i + b1r;
    }
    return q;
}

// Writes the butterfly at index i of the output rows. (No __restrict here: the callers' own
// __restrict rows carry the aliasing information.)
inline void store (const Quad& q, std::size_t i, float* o0r, float* o0i, float* o1r, float* o1i,
                   float* o2r, float* o2i, float* o3r, float* o3i) noexcept
{
    o0r[i] = q.r0;
    o0i[i] = q.i0;
    o1r[i] = q.r1;
    o1i[i] = q.i1;
    o2r[i] = q.r2;
    o2i[i] = q.i2;
    o3r[i] = q.r3;
    o3i[i] = q.i3;
}

//==========================================================================
// Radix-2 pass (deepest level of the sizes 2·4^k): out[l] = in[l] + in[l + s] and
// out[l + s] = in[l] − in[l + s], real and imaginary parts alike.

inline void sumsAndDifferences (std::size_t n, const float* __restrict a, const float* __restrict b,
                                float* __restrict sums, float* __restrict differences) noexcept
{
    for (std::size_t i = 0; i < n; ++i)
    {
        sums[i] = a[i] + b[i];
        differences[i] = a[i] - b[i];
    }
}

// Split in, split out: s lanes, c = 2s.
[[gnu::noinline]] void radixTwoPass (std::size_t s, const float* inRe, const float* inIm,
                                     float* outRe, float* outIm) noexcept
{
    sumsAndDifferences (s, inRe, inRe + s, outRe, outRe + s);
    sumsAndDifferences (s, inIm, inIm + s, outIm, outIm + s);
}

// Interleaved in (re, im pairs), interleaved out: the sums and differences float by float, of
// the products with the window when windowed. The even/odd split is left to the next pass, which
// deinterleaves each value once.
template <bool windowed>
[[gnu::noinline]] void radixTwoPassInterleaved (std::size_t c, const float* __restrict in, const float* __restrict window,
                                                float* __restrict out) noexcept
{
    // c complex values are 2c floats, c floats in each half.
    for (std::size_t i = 0; i < c; ++i)
    {
        float a = in[i], b = in[i + c];
        if constexpr (windowed)
        {
            a = a * window[i];
            b = b * window[i + c];
        }
        out[i] = a + b;
        out[i + c] = a - b;
    }
}

//==========================================================================
// The first pass reads the interleaved samples and, for a windowed transform, multiplies each by
// its window coefficient as it loads it: the same products as a windowed copy would hold, without
// the pass over memory that writes and reads that copy.

struct Value
{
    float re, im;
};

// Complex value l of an interleaved row (times the window's row when windowed).
template <bool windowed>
inline Value loadInterleaved (const float* x, const float* w, std::size_t l) noexcept
{
    if constexpr (windowed)
        return { x[2 * l] * w[2 * l], x[2 * l + 1] * w[2 * l + 1] };
    else
        return { x[2 * l], x[2 * l + 1] };
}

// First radix-4 pass from interleaved input into split rows. x0..x3 are interleaved rows of
// `lanes` complex values, w0..w3 the window's rows at the same places.
template <bool inverse, bool twiddleFree, bool windowed>
inline void blockFromInterleaved (std::size_t lanes,
                                  const float* __restrict x0, const float* __restrict x1,
                                  const float* __restrict x2, const float* __restrict x3,
                                  const float* __restrict w0, const float* __restrict w1,
                                  const float* __restrict w2, const float* __restrict w3,
                                  float* __restrict o0r, float* __restrict o0i,
                                  float* __restrict o1r, float* __restrict o1i,
                                  float* __restrict o2r, float* __restrict o2i,
                                  float* __restrict o3r, float* __restrict o3i,
                                  Twiddles3 w) noexcept
{
    for (std::size_t l = 0; l < lanes; ++l)
    {
        const Value y0 = loadInterleaved<windowed> (x0, w0, l);
        auto [y1r, y1i] = loadInterleaved<windowed> (x1, w1, l);
        auto [y2r, y2i] = loadInterleaved<windowed> (x2, w2, l);
        auto [y3r, y3i] = loadInterleaved<windowed> (x3, w3, l);
        if constexpr (! twiddleFree)
        {
            multiply<inverse> (y1r, y1i, w.r1, w.i1, y1r, y1i);
            multiply<inverse> (y2r, y2i, w.r2, w.i2, y2r, y2i);
            multiply<inverse> (y3r, y3i, w.r3, w.i3, y3r, y3i);
        }
        store (combine<inverse> (y0.re, y0.im, y1r, y1i, y2r, y2i, y3r, y3i), l,
               o0r, o0i, o1r, o1i, o2r, o2i, o3r, o3i);
    }
}

// The pass a = 4 on the input itself for sizes 4^k (one twiddle-free block of s = c/4 lanes), or
// the pass a = 8 after the radix-2 pass for sizes 2·4^k (two blocks of s = c/8 lanes; block 0 has
// no twiddles, w are those of block 1).
template <bool inverse, bool windowed>
[[gnu::noinline]] void firstRadixFourPassInterleaved (std::size_t blocks, std::size_t s, Twiddles3 w, const float* in,
                                                      const float* window, float* outRe, float* outIm) noexcept
{
    const std::size_t qs = blocks * s;
    // Without a window there is none to offset (a null pointer moved is undefined).
    const auto row = [window] (std::size_t k) { return windowed ? window + k : nullptr; };
    blockFromInterleaved<inverse, true, windowed> (s, in, in + 2 * s, in + 4 * s, in + 6 * s,
                                                   row (0), row (2 * s), row (4 * s), row (6 * s),
                                                   outRe, outIm, outRe + qs, outIm + qs,
                                                   outRe + 2 * qs, outIm + 2 * qs, outRe + 3 * qs, outIm + 3 * qs, w);
    if (blocks == 2)
    {
        // Only after the radix-2 pass, which has applied any window.
        const float* rows = in + 8 * s;
        float* re = outRe + s;
        float* im = outIm + s;
        blockFromInterleaved<inverse, false, false> (s, rows, rows + 2 * s, rows + 4 * s, rows + 6 * s,
                                                     nullptr, nullptr, nullptr, nullptr,
                                                     re, im, re + qs, im + qs, re + 2 * qs, im + 2 * qs,
                                                     re + 3 * qs, im + 3 * qs, w);
    }
}

// Sizes 2·4^k up to c = 2048: the radix-2 pass (out[j] = in[j] + in[j + c/2],
// out[j + c/2] = in[j] − in[j + c/2]) and the pass a = 8 after it in one pass over memory. Lane l
// reads the eight values l + r·s; the sums feed block 0 and the differences block 1, with the
// operations of the two passes in their order. Larger sizes make the two passes apart: there the
// 24 rows this pass reads and writes lie a multiple of 4 KiB apart, more than the ways of a level
// 1 cache set, and evict each other. fixedLanes, when not 0, is s known at compile time, so that
// the rows are constant offsets.
template <bool inverse, bool windowed, std::size_t fixedLanes>
[[gnu::noinline]] void radixTwoAndFourPassInterleaved (std::size_t runtimeLanes, Twiddles3 w, const float* __restrict in,
                                                       const float* __restrict window, float* __restrict outRe,
                                                       float* __restrict outIm) noexcept
{
    const std::size_t s = fixedLanes != 0 ? fixedLanes : runtimeLanes;
    // Without a window there is none to offset (a null pointer moved is undefined).
    const auto row = [window] (std::size_t k) { return windowed ? window + k : nullptr; };
    for (std::size_t l = 0; l < s; ++l)
    {
        float sr[4], si[4], dr[4], di[4];
        for (std::size_t r = 0; r < 4; ++r)
        {
            const Value a = loadInterleaved<windowed> (in + 2 * r * s, row (2 * r * s), l);
            const Value b = loadInterleaved<windowed> (in + 2 * (r + 4) * s, row (2 * (r + 4) * s), l);
            sr[r] = a.re + b.re;
            si[r] = a.im + b.im;
            dr[r] = a.re - b.re;
            di[r] = a.im - b.im;
        }
        const Quad sums = combine<inverse> (sr[0], si[0], sr[1], si[1], sr[2], si[2], sr[3], si[3]);
        outRe[l] = sums.r0;
        outIm[l] = sums.i0;
        outRe[l + 2 * s] = sums.r1;
        outIm[l + 2 * s] = sums.i1;
        outRe[l + 4 * s] = sums.r2;
        outIm[l + 4 * s] = sums.i2;
        outRe[l + 6 * s] = sums.r3;
        outIm[l + 6 * s] = sums.i3;

        multiply<inverse> (dr[1], di[1], w.r1, w.i1, dr[1], di[1]);
        multiply<inverse> (dr[2], di[2], w.r2, w.i2, dr[2], di[2]);
        multiply<inverse> (dr[3], di[3], w.r3, w.i3, dr[3], di[3]);
        const Quad differences = combine<inverse> (dr[0], di[0], dr[1], di[1], dr[2], di[2], dr[3], di[3]);
        outRe[l + s] = differences.r0;
        outIm[l + s] = differences.i0;
        outRe[l + 3 * s] = differences.r1;
        outIm[l + 3 * s] = differences.i1;
        outRe[l + 5 * s] = differences.r2;
        outIm[l + 5 * s] = differences.i2;
        outRe[l + 7 * s] = differences.r3;
        outIm[l + 7 * s] = differences.i3;
    }
}

//==========================================================================
// Radix-4 pass (a, s) with s ≥ 16 lanes, vectorised across the lanes of each block: the inputs
// of block b are the rows in + (4b + r)·s, its outputs the rows out + (b + j·q)·s. Block 0 has
// all twiddles 1 and skips the products. tw holds six arrays of q floats: the real and
// imaginary parts of w1, w2 and w3 of each block.
template <bool inverse, bool twiddleFree>
inline void blockLanes (std::size_t lanes,
                        const float* __restrict x0r, const float* __restrict x0i,
                        const float* __restrict x1r, const float* __restrict x1i,
                        const float* __restrict x2r, const float* __restrict x2i,
                        const float* __restrict x3r, const float* __restrict x3i,
                        float* __restrict o0r, float* __restrict o0i,
                        float* __restrict o1r, float* __restrict o1i,
                        float* __restrict o2r, float* __restrict o2i,
                        float* __restrict o3r, float* __restrict o3i,
                        Twiddles3 w) noexcept
{
    for (std::size_t l = 0; l < lanes; ++l)
    {
        float y1r = x1r[l], y1i = x1i[l];
        float y2r = x2r[l], y2i = x2i[l];
        float y3r = x3r[l], y3i = x3i[l];
        if constexpr (! twiddleFree)
        {
            multiply<inverse> (y1r, y1i, w.r1, w.i1, y1r, y1i);
            multiply<inverse> (y2r, y2i, w.r2, w.i2, y2r, y2i);
            multiply<inverse> (y3r, y3i, w.r3, w.i3, y3r, y3i);
        }
        store (combine<inverse> (x0r[l], x0i[l], y1r, y1i, y2r, y2i, y3r, y3i), l,
               o0r, o0i, o1r, o1i, o2r, o2i, o3r, o3i);
    }
}

// fixedLanes, when not 0, is s known at compile time: the row offsets become constants, which
// frees registers in the lane loop.
template <bool inverse, std::size_t fixedLanes>
[[gnu::noinline]] void radixFourPassLanes (std::size_t q, std::size_t runtimeLanes, const float* tw,
                                           const float* inRe, const float* inIm, float* outRe, float* outIm) noexcept
{
    const std::size_t s = fixedLanes != 0 ? fixedLanes : runtimeLanes;
    const std::size_t qs = q * s;
    for (std::size_t b = 0; b < q; ++b)
    {
        const Twiddles3 w { tw[b], tw[q + b], tw[2 * q + b], tw[3 * q + b], tw[4 * q + b], tw[5 * q + b] };
        const float* re = inRe + 4 * b * s;
        const float* im = inIm + 4 * b * s;
        float* o0r = outRe + b * s;
        float* o0i = outIm + b * s;

        if (b == 0)
            blockLanes<inverse, true> (s, re, im, re + s, im + s, re + 2 * s, im + 2 * s, re + 3 * s, im + 3 * s,
                                       o0r, o0i, o0r + qs, o0i + qs, o0r + 2 * qs, o0i + 2 * qs,
                                       o0r + 3 * qs, o0i + 3 * qs, w);
        else
            blockLanes<inverse, false> (s, re, im, re + s, im + s, re + 2 * s, im + 2 * s, re + 3 * s, im + 3 * s,
                                        o0r, o0i, o0r + qs, o0i + qs, o0r + 2 * qs, o0i + 2 * qs,
                                        o0r + 3 * qs, o0i + 3 * qs, w);
    }
}

//==========================================================================
// Radix-4 pass with s = 4 lanes: one vector per row. tw holds 24 floats per block, each of the
// six twiddle parts repeated four times, so that they load as whole vectors.
template <bool inverse>
inline void fourLanes (const float* __restrict w, const float* __restrict inRe, const float* __restrict inIm,
                       float* __restrict o0r, float* __restrict o0i,
                       float* __restrict o1r, float* __restrict o1i,
                       float* __restrict o2r, float* __restrict o2i,
                       float* __restrict o3r, float* __restrict o3i) noexcept
{
    for (std::size_t l = 0; l < 4; ++l)
    {
        float y1r, y1i, y2r, y2i, y3r, y3i;
        multiply<inverse> (inRe[4 + l], inIm[4 + l], w[l], w[4 + l], y1r, y1i);
        multiply<inverse> (inRe[8 + l], inIm[8 + l], w[8 + l], w[12 + l], y2r, y2i);
        multiply<inverse> (inRe[12 + l], inIm[12 + l], w[16 + l], w[20 + l], y3r, y3i);
        store (combine<inverse> (inRe[l], inIm[l], y1r, y1i, y2r, y2i, y3r, y3i), l,
               o0r, o0i, o1r, o1i, o2r, o2i, o3r, o3i);
    }
}

template <bool inverse>
[[gnu::noinline]] void radixFourPassFourLanes (std::size_t q, const float* tw, const float* inRe, const float* inIm,
                                               float* outRe, float* outIm) noexcept
{
    const std::size_t qs = 4 * q;
    for (std::size_t b = 0; b < q; ++b)
    {
        float* o0r = outRe + 4 * b;
        float* o0i = outIm + 4 * b;
        fourLanes<inverse> (tw + 24 * b, inRe + 16 * b, inIm + 16 * b, o0r, o0i, o0r + qs, o0i + qs,
                            o0r + 2 * qs, o0i + 2 * qs, o0r + 3 * qs, o0i + 3 * qs);
    }
}

//==========================================================================
// The last radix-4 pass (a = c, s = 1), vectorised across blocks: the inputs of block b are
// the four consecutive values 4b .. 4b + 3, its outputs out[b + j·q]. tw holds six arrays of q
// floats as for the lane passes.
template <bool inverse>
inline void blocksOfOne (std::size_t q, const float* __restrict tw,
                         const float* __restrict inRe, const float* __restrict inIm,
                         float* __restrict o0r, float* __restrict o0i,
                         float* __restrict o1r, float* __restrict o1i,
                         float* __restrict o2r, float* __restrict o2i,
                         float* __restrict o3r, float* __restrict o3i) noexcept
{
    for (std::size_t b = 0; b < q; ++b)
    {
        float y1r, y1i, y2r, y2i, y3r, y3i;
        multiply<inverse> (inRe[4 * b + 1], inIm[4 * b + 1], tw[b], tw[q + b], y1r, y1i);
        multiply<inverse> (inRe[4 * b + 2], inIm[4 * b + 2], tw[2 * q + b], tw[3 * q + b], y2r, y2i);
        multiply<inverse> (inRe[4 * b + 3], inIm[4 * b + 3], tw[4 * q + b], tw[5 * q + b], y3r, y3i);
        store (combine<inverse> (inRe[4 * b], inIm[4 * b], y1r, y1i, y2r, y2i, y3r, y3i), b,
               o0r, o0i, o1r, o1i, o2r, o2i, o3r, o3i);
    }
}

template <bool inverse>
[[gnu::noinline]] void radixFourPassBlocks (std::size_t q, const float* tw, const float* inRe, const float* inIm,
                                            float* outRe, float* outIm) noexcept
{
    blocksOfOne<inverse> (q, tw, inRe, inIm, outRe, outIm, outRe + q, outIm + q,
                          outRe + 2 * q, outIm + 2 * q, outRe + 3 * q, outIm + 3 * q);
}

//==========================================================================
// One transform through the passes the kernel planned in prepare; only the first passLimit
// passes when that is fewer (for measuring each pass's cost). window, when not null, multiplies
// the interleaved input value by value.
template <bool inverseDirection, bool interleavedInput>
void runPasses (const KernelPlan& plan, const float* input, const float* window, float* output, std::size_t passLimit) noexcept
{
    const std::size_t c = plan.count;
    if (c == 0 || passLimit == 0)
        return;

    if (c == 1)
    {
        // One complex value has the same layout split and interleaved.
        output[0] = window != nullptr ? input[0] * window[0] : input[0];
        output[1] = window != nullptr ? input[1] * window[1] : input[1];
        return;
    }

    // Output and scratch alternate from pass to pass so that the last pass lands in output; the
    // first pass reads the input, which is never written.
    std::size_t remaining = plan.passes.size() + (plan.radixTwoFirst ? 1 : 0);
    std::size_t made = 0; // passes over memory
    auto nextTarget = [&] { return (--remaining % 2 == 0) ? output : plan.scratch; };
    const float* source = input;
    std::size_t firstRadixFour = 0;

    if constexpr (interleavedInput)
    {
        if (c == 2)
        {
            // The radix-2 pass is the only one: the sums and differences of the two values, split.
            const Value x0 = window != nullptr ? loadInterleaved<true> (source, window, 0) : loadInterleaved<false> (source, window, 0);
            const Value x1 = window != nullptr ? loadInterleaved<true> (source + 2, window + 2, 0)
                                               : loadInterleaved<false> (source + 2, window, 0);
            output[0] = x0.re + x1.re;
            output[1] = x0.re - x1.re;
            output[2] = x0.im + x1.im;
            output[3] = x0.im - x1.im;
            return;
        }

        // The first radix-4 pass splits the interleaved values; the first pass of all applies the
        // window.
        const std::size_t d = c / 8;
        if (plan.radixTwoFirst && d <= fusedRadixTwoLanes)
        {
            // Block 1 of the pass a = 8 (d = c/8) has the twiddles W^d, W^2d, W^3d. This one pass
            // over memory does the first two passes.
            const Twiddles3 w { plan.twiddles[d].re, plan.twiddles[d].im, plan.twiddles[2 * d].re, plan.twiddles[2 * d].im,
                                plan.twiddles[3 * d].re, plan.twiddles[3 * d].im };
            nextTarget();
            float* target = nextTarget();
            const auto pass = [&]<bool windowed> {
                if (d == fusedRadixTwoLanes)
                    radixTwoAndFourPassInterleaved<inverseDirection, windowed, fusedRadixTwoLanes> (d, w, source, window, target, target + c);
                else
                    radixTwoAndFourPassInterleaved<inverseDirection, windowed, 0> (d, w, source, window, target, target + c);
            };
            if (window != nullptr)
                pass.template operator()<true>();
            else
                pass.template operator()<false>();
            source = target;
        }
        else
        {
            Twiddles3 w {};
            if (plan.radixTwoFirst)
            {
                float* target = nextTarget();
                if (window != nullptr)
                    radixTwoPassInterleaved<true> (c, source, window, target);
                else
                    radixTwoPassInterleaved<false> (c, source, window, target);
                source = target;
                window = nullptr;
                ++made;
                if (made == passLimit)
                    return;
                w = { plan.twiddles[d].re, plan.twiddles[d].im, plan.twiddles[2 * d].re, plan.twiddles[2 * d].im,
                      plan.twiddles[3 * d].re, plan.twiddles[3 * d].im };
            }
            const std::size_t blocks = plan.radixTwoFirst ? 2 : 1;
            float* target = nextTarget();
            if (window != nullptr)
                firstRadixFourPassInterleaved<inverseDirection, true> (blocks, c / (4 * blocks), w, source, window, target, target + c);
            else
                firstRadixFourPassInterleaved<inverseDirection, false> (blocks, c / (4 * blocks), w, source, window, target, target + c);
            source = target;
        }
        firstRadixFour = 1;
        ++made;
    }
    else if (plan.radixTwoFirst)
    {
        float* target = nextTarget();
        radixTwoPass (c / 2, source, source + c, target, target + c);
        source = target;
        ++made;
    }

    for (std::size_t i = firstRadixFour; i < plan.passes.size() && made < passLimit; ++i, ++made)
    {
        const RadixFourKernel::Pass& pass = plan.passes[i];
        float* target = nextTarget();
        const float* tw = plan.passTwiddles + pass.twiddleOffset;
        if (pass.lanes == 1)
            radixFourPassBlocks<inverseDirection> (pass.blocks, tw, source, source + c, target, target + c);
        else if (pass.lanes == 4)
            radixFourPassFourLanes<inverseDirection> (pass.blocks, tw, source, source + c, target, target + c);
        else if (pass.lanes == 16)
            radixFourPassLanes<inverseDirection, 16> (pass.blocks, 16, tw, source, source + c, target, target + c);
        else if (pass.lanes == 64)
            radixFourPassLanes<inverseDirection, 64> (pass.blocks, 64, tw, source, source + c, target, target + c);
        else
            radixFourPassLanes<inverseDirection, 0> (pass.blocks, pass.lanes, tw, source, source + c, target, target + c);
        source = target;
    }
}

//==============================================================================
// The real transform's untangle (PackedRealFft::forward), built in both forms with the passes.

// out[k] = E + T and out[M − k] = conj(E − T) from Z = A[k] and Y = A[M − k], with
// E = ((Z.re + Y.re)/2, (Z.im − Y.im)/2), O = ((Z.re − Y.re)/2, (Z.im + Y.im)/2), T = t·O.
inline void untanglePair (float zr, float zi, float yr, float yi, float tr, float ti,
                          float& lowRe, float& lowIm, float& highRe, float& highIm) noexcept
{
    const float er = (zr + yr) * 0.5f, ei = (zi - yi) * 0.5f;
    const float orr = (zr - yr) * 0.5f, oi = (zi + yi) * 0.5f;
    const float sr = tr * orr - ti * oi;
    const float si = tr * oi + ti * orr;
    lowRe = er + sr;
    lowIm = ei + si;
    highRe = er - sr;
    highIm = si - ei;
}

// Forward untangle of the kernel's split result A into bins first .. last of the packed half
// spectrum (other bins may be written too). One loop handles each pair k, M − k once: bin k goes
// straight to the output; bin M − k, a descending index, goes into the split buffer high, which a
// second loop interleaves into the output in ascending order (descending interleaved stores
// would not vectorise).
void untangle (std::size_t m, std::size_t first, std::size_t last,
               const float* __restrict aRe, const float* __restrict aIm,
               const float* __restrict tRe, const float* __restrict tIm,
               float* __restrict highRe, float* __restrict highIm, ComplexBin* __restrict out) noexcept
{
    if (first == 0)
        out[0] = { aRe[0] + aIm[0], aRe[0] - aIm[0] };
    if (m < 2 || first > last)
        return;
    last = std::min (last, m - 1);

    // The pairs that give the bins asked for: k for bins first .. last below M/2, M − k for those
    // above it; all pairs between the lowest and the highest k needed.
    const std::size_t half = m / 2;
    std::size_t lowest = half, highest = 0;
    if (first < half && last >= 1)
    {
        lowest = std::max<std::size_t> (1, first);
        highest = std::min (half - 1, last);
    }
    if (last > half && first < m)
    {
        lowest = std::min (lowest, m - last);
        highest = std::max (highest, std::min (half - 1, m - std::max (first, half + 1)));
    }
    if (last < half)
    {
        // Bins below M/2 only: the upper bin of each pair is not needed.
        for (std::size_t k = lowest; k <= highest; ++k)
        {
            float unusedRe, unusedIm;
            untanglePair (aRe[k], aIm[k], aRe[m - k], aIm[m - k], tRe[k], tIm[k], out[k].re, out[k].im, unusedRe, unusedIm);
        }
        return;
    }

    for (std::size_t k = lowest; k <= highest; ++k)
        untanglePair (aRe[k], aIm[k], aRe[m - k], aIm[m - k], tRe[k], tIm[k],
                      out[k].re, out[k].im, highRe[m - k], highIm[m - k]);

    // k = M/2 names one bin twice; the formulas agree up to rounding and the second one,
    // conj(E − T), gives the stored value.
    float unusedRe, unusedIm;
    untanglePair (aRe[half], aIm[half], aRe[half], aIm[half], tRe[half], tIm[half],
                  unusedRe, unusedIm, highRe[half], highIm[half]);

    for (std::size_t j = std::max (half, first); j <= std::min (m - 1, last); ++j)
        out[j] = { highRe[j], highIm[j] };
}
