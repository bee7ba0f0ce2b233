#include "analysis/SpectralFrames.h"

#include <cassert>
#include <cmath>
#include <numbers>

namespace
{
    bool isPowerOfTwo (std::size_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

    // Angle computed in double, rounded to float, then single-precision cosine and sine.
    ComplexBin unitFromAngle (double angle) noexcept
    {
        const auto a = static_cast<float> (angle);
        return { std::cos (a), std::sin (a) };
    }

    // The values of one radix-4 butterfly: inputs x0..x3, twiddles w1..w3 (conjugated when
    // inverse), outputs in the order out[b], out[b + q], out[b + 2q], out[b + 3q].
    struct Quad
    {
        float r0, i0, r1, i1, r2, i2, r3, i3;
    };

    struct Twiddles3
    {
        float r1, i1, r2, i2, r3, i3;
    };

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

    // y1..y3 already multiplied by their twiddles. −i·(y1 − y3) goes to out[b + q] forward and to
    // out[b + 3q] inverse.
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

    // Radix-2 pass at the deepest level: s lanes, no twiddles.
    inline void sumAndDifference (std::size_t s,
                                  const float* __restrict ar, const float* __restrict ai,
                                  const float* __restrict br, const float* __restrict bi,
                                  float* __restrict sumRe, float* __restrict sumIm,
                                  float* __restrict differenceRe, float* __restrict differenceIm) noexcept
    {
        for (std::size_t l = 0; l < s; ++l)
        {
            sumRe[l] = ar[l] + br[l];
            sumIm[l] = ai[l] + bi[l];
            differenceRe[l] = ar[l] - br[l];
            differenceIm[l] = ai[l] - bi[l];
        }
    }

    [[gnu::noinline]] void radixTwoPass (std::size_t s, const float* inRe, const float* inIm,
                                         float* outRe, float* outIm) noexcept
    {
        sumAndDifference (s, inRe, inIm, inRe + s, inIm + s, outRe, outIm, outRe + s, outIm + s);
    }

    // One block of a radix-4 pass over `lanes` contiguous lanes. The inputs of the block are the
    // four rows at in + r·s, the outputs the four rows at out + j·q·s. twiddleFree is for block 0,
    // whose twiddles are all 1.
    template <bool inverse, bool twiddleFree>
    inline void blockLanes (std::size_t lanes, std::size_t inRow,
                            const float* __restrict inRe, const float* __restrict inIm,
                            float* __restrict o0r, float* __restrict o0i,
                            float* __restrict o1r, float* __restrict o1i,
                            float* __restrict o2r, float* __restrict o2i,
                            float* __restrict o3r, float* __restrict o3i,
                            Twiddles3 w) noexcept
    {
        for (std::size_t l = 0; l < lanes; ++l)
        {
            const float x0r = inRe[l], x0i = inIm[l];
            float y1r = inRe[l + inRow], y1i = inIm[l + inRow];
            float y2r = inRe[l + 2 * inRow], y2i = inIm[l + 2 * inRow];
            float y3r = inRe[l + 3 * inRow], y3i = inIm[l + 3 * inRow];

            if constexpr (! twiddleFree)
            {
                multiply<inverse> (y1r, y1i, w.r1, w.i1, y1r, y1i);
                multiply<inverse> (y2r, y2i, w.r2, w.i2, y2r, y2i);
                multiply<inverse> (y3r, y3i, w.r3, w.i3, y3r, y3i);
            }

            const Quad q = combine<inverse> (x0r, x0i, y1r, y1i, y2r, y2i, y3r, y3i);
            o0r[l] = q.r0;
            o0i[l] = q.i0;
            o1r[l] = q.r1;
            o1i[l] = q.i1;
            o2r[l] = q.r2;
            o2i[l] = q.i2;
            o3r[l] = q.r3;
            o3i[l] = q.i3;
        }
    }

    // Radix-4 pass with s ≥ 4 lanes: vectorised across the lanes of each block.
    template <bool inverse>
    [[gnu::noinline]] void radixFourPassLanes (std::size_t q, std::size_t s, const float* tw,
                             const float* inRe, const float* inIm, float* outRe, float* outIm) noexcept
    {
        const std::size_t qs = q * s;
        for (std::size_t b = 0; b < q; ++b)
        {
            const Twiddles3 w { tw[b], tw[q + b], tw[2 * q + b], tw[3 * q + b], tw[4 * q + b], tw[5 * q + b] };
            const float* re = inRe + 4 * b * s;
            const float* im = inIm + 4 * b * s;
            float* o0r = outRe + b * s;
            float* o0i = outIm + b * s;

            if (b == 0)
                blockLanes<inverse, true> (s, s, re, im, o0r, o0i, o0r + qs, o0i + qs,
                                           o0r + 2 * qs, o0i + 2 * qs, o0r + 3 * qs, o0i + 3 * qs, w);
            else
                blockLanes<inverse, false> (s, s, re, im, o0r, o0i, o0r + qs, o0i + qs,
                                            o0r + 2 * qs, o0i + 2 * qs, o0r + 3 * qs, o0i + 3 * qs, w);
        }
    }

    // The last radix-4 pass (s = 1): vectorised across blocks; the inputs of block b are the four
    // consecutive values 4b .. 4b + 3, its twiddles the b-th entries of six split arrays.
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
            const float x0r = inRe[4 * b], x0i = inIm[4 * b];
            float y1r, y1i, y2r, y2i, y3r, y3i;
            multiply<inverse> (inRe[4 * b + 1], inIm[4 * b + 1], tw[b], tw[q + b], y1r, y1i);
            multiply<inverse> (inRe[4 * b + 2], inIm[4 * b + 2], tw[2 * q + b], tw[3 * q + b], y2r, y2i);
            multiply<inverse> (inRe[4 * b + 3], inIm[4 * b + 3], tw[4 * q + b], tw[5 * q + b], y3r, y3i);

            const Quad o = combine<inverse> (x0r, x0i, y1r, y1i, y2r, y2i, y3r, y3i);
            o0r[b] = o.r0;
            o0i[b] = o.i0;
            o1r[b] = o.r1;
            o1i[b] = o.i1;
            o2r[b] = o.r2;
            o2i[b] = o.i2;
            o3r[b] = o.r3;
            o3i[b] = o.i3;
        }
    }

    template <bool inverse>
    [[gnu::noinline]] void radixFourPassBlocks (std::size_t q, const float* tw, const float* inRe, const float* inIm,
                                                float* outRe, float* outIm) noexcept
    {
        blocksOfOne<inverse> (q, tw, inRe, inIm, outRe, outIm, outRe + q, outIm + q,
                              outRe + 2 * q, outIm + 2 * q, outRe + 3 * q, outIm + 3 * q);
    }
}

//==============================================================================
void RadixFourKernel::prepare (std::size_t size)
{
    assert (size == 0 || isPowerOfTwo (size));
    count = isPowerOfTwo (size) ? size : 0;

    twiddles.assign (count * 3 / 4, {});
    const double step = -2.0 * std::numbers::pi / static_cast<double> (count);
    for (std::size_t k = 0; k < twiddles.size(); ++k)
        twiddles[k] = unitFromAngle (static_cast<double> (k) * step);

    // log2(c) odd: one radix-2 pass first, then radix-4 passes for a = 8, 32, ..., c.
    std::size_t log2Count = 0;
    while (count > (std::size_t { 1 } << log2Count))
        ++log2Count;
    radixTwoFirst = (log2Count % 2) == 1;

    passes.clear();
    passTwiddles.clear();
    for (std::size_t a = radixTwoFirst ? 8 : 4; count >= 4 && a <= count; a *= 4)
    {
        const std::size_t q = a / 4;
        const std::size_t d = count / a;
        passes.push_back ({ q, d, passTwiddles.size() });
        const std::size_t offset = passTwiddles.size();
        passTwiddles.resize (offset + 6 * q);
        for (std::size_t b = 0; b < q; ++b)
            for (std::size_t r = 1; r <= 3; ++r)
            {
                const ComplexBin w = twiddles[r * b * d];
                passTwiddles[offset + (2 * r - 2) * q + b] = w.re;
                passTwiddles[offset + (2 * r - 1) * q + b] = w.im;
            }
    }

    scratch.assign (2 * count, 0.0f);
}

void RadixFourKernel::forward (std::span<const float> input, std::span<float> output) noexcept
{
    assert (input.size() >= 2 * count && output.size() >= 2 * count);
    run<false> (input.data(), output.data());
}

void RadixFourKernel::inverse (std::span<const float> input, std::span<float> output) noexcept
{
    assert (input.size() >= 2 * count && output.size() >= 2 * count);
    run<true> (input.data(), output.data());
}

template <bool inverseDirection>
void RadixFourKernel::run (const float* input, float* output) noexcept
{
    const std::size_t c = count;
    if (c == 0)
        return;

    if (c == 1)
    {
        output[0] = input[0];
        output[1] = input[1];
        return;
    }

    // Output and scratch alternate from pass to pass so that the last pass lands in output.
    std::size_t remaining = passes.size() + (radixTwoFirst ? 1 : 0);
    const float* source = input;
    auto nextTarget = [&] { return (--remaining % 2 == 0) ? output : scratch.data(); };

    if (radixTwoFirst)
    {
        float* target = nextTarget();
        radixTwoPass (c / 2, source, source + c, target, target + c);
        source = target;
    }

    for (const Pass& pass : passes)
    {
        float* target = nextTarget();
        const float* tw = passTwiddles.data() + pass.twiddleOffset;
        if (pass.lanes == 1)
            radixFourPassBlocks<inverseDirection> (pass.blocks, tw, source, source + c, target, target + c);
        else
            radixFourPassLanes<inverseDirection> (pass.blocks, pass.lanes, tw, source, source + c, target, target + c);
        source = target;
    }
}

//==============================================================================
void PackedRealFft::prepare (std::size_t size)
{
    assert (size < 2 || isPowerOfTwo (size));
    count = (size >= 2 && isPowerOfTwo (size)) ? size : 0;
    const std::size_t m = count / 2;

    kernel.prepare (m);
    bufferA.assign (2 * m, 0.0f);
    bufferB.assign (2 * m, 0.0f);

    const std::size_t quarter = count == 0 ? 0 : count / 4 + 1;
    untangleRe.assign (quarter, 0.0f);
    untangleIm.assign (quarter, 0.0f);
    const double step = -2.0 * std::numbers::pi / static_cast<double> (count);
    for (std::size_t k = 0; k < quarter; ++k)
    {
        const ComplexBin t = unitFromAngle (static_cast<double> (k) * step - std::numbers::pi / 2.0);
        untangleRe[k] = t.re;
        untangleIm[k] = t.im;
    }
}

namespace
{
    void splitEvenOdd (std::size_t m, const float* __restrict x, float* __restrict re, float* __restrict im) noexcept
    {
        for (std::size_t k = 0; k < m; ++k)
        {
            re[k] = x[2 * k];
            im[k] = x[2 * k + 1];
        }
    }

    void splitBins (std::size_t m, const ComplexBin* __restrict x, float* __restrict re, float* __restrict im) noexcept
    {
        for (std::size_t k = 0; k < m; ++k)
        {
            re[k] = x[k].re;
            im[k] = x[k].im;
        }
    }

    void interleave (std::size_t m, const float* __restrict re, const float* __restrict im, float* __restrict y) noexcept
    {
        for (std::size_t k = 0; k < m; ++k)
        {
            y[2 * k] = re[k];
            y[2 * k + 1] = im[k];
        }
    }

    // out[k] and out[M − k] from Z = A[k] and Y = A[M − k].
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

    // A[k] and A[M − k] from P = X[k] and X[M − k].
    inline void tanglePair (float pr, float pi, float xr, float xi, float tr, float ti,
                            float& lowRe, float& lowIm, float& highRe, float& highIm) noexcept
    {
        const float qr = xr, qi = -xi;
        const float sr = pr + qr, si = pi + qi;
        const float dr = pr - qr, di = pi - qi;
        const float ur = dr * tr + di * ti;
        const float ui = di * tr - dr * ti;
        lowRe = sr + ur;
        lowIm = si + ui;
        highRe = sr - ur;
        highIm = ui - si;
    }

    // Forward untangle. The bins below and above M/2 are produced by two loops so that each loop
    // writes ascending interleaved bins (k and M − k of one pair share their arithmetic exactly).
    void untangle (std::size_t m, const float* __restrict aRe, const float* __restrict aIm,
                   const float* __restrict tRe, const float* __restrict tIm, ComplexBin* __restrict out) noexcept
    {
        out[0] = { aRe[0] + aIm[0], aRe[0] - aIm[0] };
        if (m < 2)
            return;

        const std::size_t half = m / 2;
        float unusedRe, unusedIm;
        for (std::size_t k = 1; k < half; ++k)
            untanglePair (aRe[k], aIm[k], aRe[m - k], aIm[m - k], tRe[k], tIm[k],
                          out[k].re, out[k].im, unusedRe, unusedIm);

        // At j = M/2 both formulas name one bin; the second, conj(E − T), is the value kept.
        for (std::size_t j = half; j < m; ++j)
            untanglePair (aRe[m - j], aIm[m - j], aRe[j], aIm[j], tRe[m - j], tIm[m - j],
                          unusedRe, unusedIm, out[j].re, out[j].im);
    }

    // Inverse tangle from the packed spectrum in split form, in two loops like untangle.
    void tangle (std::size_t m, const float* __restrict xRe, const float* __restrict xIm,
                 const float* __restrict tRe, const float* __restrict tIm,
                 float* __restrict aRe, float* __restrict aIm) noexcept
    {
        aRe[0] = xRe[0] + xIm[0];
        aIm[0] = xRe[0] - xIm[0];
        if (m < 2)
            return;

        const std::size_t half = m / 2;
        float unusedRe, unusedIm;
        for (std::size_t k = 1; k < half; ++k)
            tanglePair (xRe[k], xIm[k], xRe[m - k], xIm[m - k], tRe[k], tIm[k],
                        aRe[k], aIm[k], unusedRe, unusedIm);

        for (std::size_t j = half; j < m; ++j)
            tanglePair (xRe[m - j], xIm[m - j], xRe[j], xIm[j], tRe[m - j], tIm[m - j],
                        unusedRe, unusedIm, aRe[j], aIm[j]);
    }
}

void PackedRealFft::forward (std::span<const float> input, std::span<ComplexBin> output) noexcept
{
    assert (input.size() >= count && output.size() >= count / 2);
    const std::size_t m = count / 2;
    if (m == 0)
        return;

    splitEvenOdd (m, input.data(), bufferB.data(), bufferB.data() + m);
    kernel.forward (bufferB, bufferA);
    untangle (m, bufferA.data(), bufferA.data() + m, untangleRe.data(), untangleIm.data(), output.data());
}

void PackedRealFft::inverse (std::span<const ComplexBin> input, std::span<float> output) noexcept
{
    assert (input.size() >= count / 2 && output.size() >= count);
    const std::size_t m = count / 2;
    if (m == 0)
        return;

    // The packed bins are first split into B (free until the kernel writes it), then tangled into A.
    splitBins (m, input.data(), bufferB.data(), bufferB.data() + m);
    tangle (m, bufferB.data(), bufferB.data() + m, untangleRe.data(), untangleIm.data(), bufferA.data(), bufferA.data() + m);
    kernel.inverse (bufferA, bufferB);
    interleave (m, bufferB.data(), bufferB.data() + m, output.data());
}

//==============================================================================
std::vector<float> hannWindow (std::size_t size)
{
    if (size < 2)
        return std::vector<float> (size, 1.0f);

    std::vector<float> window (size);
    const double denominator = static_cast<double> (size - 1);
    for (std::size_t n = 0; n < size; ++n)
        window[n] = static_cast<float> (0.5 - 0.5 * std::cos (2.0 * std::numbers::pi * static_cast<double> (n) / denominator));
    return window;
}

void packedPowerSpectrum (std::span<ComplexBin> spectrum) noexcept
{
    if (spectrum.empty())
        return;

    const ComplexBin first = spectrum[0];
    for (ComplexBin& bin : spectrum)
        bin = { bin.re * bin.re + bin.im * bin.im, 0.0f };
    spectrum[0] = { first.re * first.re, first.im * first.im };
}

namespace
{
    void windowRotated (std::size_t n, std::size_t oldest, const float* __restrict ring,
                        const float* __restrict window, float* __restrict frame) noexcept
    {
        const std::size_t firstPart = n - oldest;
        for (std::size_t i = 0; i < firstPart; ++i)
            frame[i] = ring[oldest + i] * window[i];
        for (std::size_t i = firstPart; i < n; ++i)
            frame[i] = ring[i - firstPart] * window[i];
    }

    double sumSquaresRotated (std::size_t n, std::size_t oldest, const float* ring) noexcept
    {
        double sum = 0.0;
        for (std::size_t i = oldest; i < n; ++i)
            sum += static_cast<double> (ring[i] * ring[i]);
        for (std::size_t i = 0; i < oldest; ++i)
            sum += static_cast<double> (ring[i] * ring[i]);
        return sum;
    }

    template <typename Power>
    void addPower (std::size_t bins, const ComplexBin* __restrict spectrum, Power* __restrict power) noexcept
    {
        for (std::size_t i = 0; i < bins; ++i)
            power[i] += static_cast<Power> (spectrum[i].re * spectrum[i].re + spectrum[i].im * spectrum[i].im);
    }

    template <typename Power>
    void stereoPower (PackedRealFft& transform, std::span<const float> ringLeft, std::span<const float> ringRight,
                      std::size_t writePosition, std::span<const float> window, std::span<float> frame,
                      std::span<ComplexBin> spectrum, std::size_t firstBin, std::span<Power> power,
                      double* sumOfSquares) noexcept
    {
        const std::size_t n = transform.size();
        if (n == 0)
            return;

        assert (ringLeft.size() >= n && ringRight.size() >= n && window.size() >= n && frame.size() >= n);
        assert (spectrum.size() >= n / 2 && firstBin + power.size() <= n / 2);
        const std::size_t oldest = writePosition % n;

        for (const std::span<const float> ring : { ringLeft, ringRight })
        {
            windowRotated (n, oldest, ring.data(), window.data(), frame.data());
            if (sumOfSquares != nullptr)
                *sumOfSquares += sumSquaresRotated (n, oldest, ring.data());
            transform.forward (frame, spectrum);
            addPower (power.size(), spectrum.data() + firstBin, power.data());
        }
    }
}

void stereoPowerSpectrum (PackedRealFft& transform, std::span<const float> ringLeft, std::span<const float> ringRight,
                          std::size_t writePosition, std::span<const float> window, std::span<float> frame,
                          std::span<ComplexBin> spectrum, std::size_t firstBin, std::span<double> power,
                          double* sumOfSquares) noexcept
{
    stereoPower (transform, ringLeft, ringRight, writePosition, window, frame, spectrum, firstBin, power, sumOfSquares);
}

void stereoPowerSpectrum (PackedRealFft& transform, std::span<const float> ringLeft, std::span<const float> ringRight,
                          std::size_t writePosition, std::span<const float> window, std::span<float> frame,
                          std::span<ComplexBin> spectrum, std::size_t firstBin, std::span<float> power,
                          double* sumOfSquares) noexcept
{
    stereoPower (transform, ringLeft, ringRight, writePosition, window, frame, spectrum, firstBin, power, sumOfSquares);
}
