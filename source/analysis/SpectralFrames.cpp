#include "analysis/SpectralFrames.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

// The kernel's passes run over contiguous floats through __restrict pointers and have no
// branches, so that the compiler vectorises them: SSE2 on baseline x86-64, four floats at a time,
// and in further forms built for AVX2 (eight) and AVX-512 (sixteen). Which is fastest depends on
// the processor and the size (wider vectors cost more shuffles, and some processors split them),
// so prepare times the forms the processor runs, once per size. The pass functions are kept out
// of line: their pointer parameters then keep their __restrict meaning, which inlining into one
// caller can lose. This file is compiled without contraction into fused multiply-adds, which the
// AVX-512 form could otherwise use and the others cannot.

namespace
{
bool isPowerOfTwo (std::size_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

// Angle computed in double, rounded to float, then single-precision cosine and sine.
ComplexBin unitFromAngle (double angle) noexcept
{
    const auto a = static_cast<float> (angle);
    return { std::cos (a), std::sin (a) };
}

// What the passes of one transform read: the kernel's plan from prepare.
struct KernelPlan
{
    std::size_t count;
    bool radixTwoFirst;
    std::span<const ComplexBin> twiddles;
    std::span<const RadixFourKernel::Pass> passes;
    const float* passTwiddles;
    float* scratch;
};

bool processorSupports (RadixFourKernel::PassForm form) noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    switch (form)
    {
        case RadixFourKernel::PassForm::baseline:
            return true;
        case RadixFourKernel::PassForm::avx2:
            return __builtin_cpu_supports ("avx2");
        case RadixFourKernel::PassForm::avx512:
            return __builtin_cpu_supports ("avx512f");
    }
    return false;
#else
    return form == RadixFourKernel::PassForm::baseline;
#endif
}

// The form chosen for each size, by log2 of the size: 0 until the first prepare of that size
// has timed them, then the form's index + 1. Shared by every kernel of the program, as each
// size's choice holds for the whole run.
std::array<std::atomic<unsigned char>, std::numeric_limits<std::size_t>::digits> chosenForms {};

constexpr auto noLimit = std::numeric_limits<std::size_t>::max();

// The largest lane count c/8 at which the passes make the radix-2 pass and the first radix-4 pass
// as one (see radixTwoAndFourPassInterleaved).
constexpr std::size_t fusedRadixTwoLanes = 256;
} // namespace

// The forms of the passes, each in a namespace of its own within this file.
namespace
{
namespace baselinePasses
{
#include "SpectralFramesPasses.inl"
}

#if defined(__x86_64__) || defined(__i386__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2Passes
{
#include "SpectralFramesPasses.inl"
}
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512Passes
{
#include "SpectralFramesPasses.inl"
}
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
} // namespace

//==============================================================================
void RadixFourKernel::prepare (std::size_t size)
{
    assert (size == 0 || isPowerOfTwo (size));
    count = isPowerOfTwo (size) ? size : 0;

    twiddles.assign (count * 3 / 4, {});
    const double step = -2.0 * std::numbers::pi / static_cast<double> (count);
    for (std::size_t k = 0; k < twiddles.size(); ++k)
        twiddles[k] = unitFromAngle (static_cast<double> (k) * step);

    // log2(c) odd: one radix-2 pass first, then radix-4 passes for a = 8, 32, ..., c; log2(c)
    // even: radix-4 passes for a = 4, 16, ..., c.
    std::size_t log2Count = 0;
    while (count > (std::size_t { 1 } << log2Count))
        ++log2Count;
    radixTwoFirst = (log2Count % 2) == 1;

    // Each pass gets its own copy of the table entries it reads (w1 = W^{b·d}, w2 = W^{2b·d},
    // w3 = W^{3b·d} for block b, twiddle stride d = c/a = s), laid out for its loops.
    passes.clear();
    passTwiddles.clear();
    for (std::size_t a = radixTwoFirst ? 8 : 4; count >= 4 && a <= count; a *= 4)
    {
        const std::size_t q = a / 4;
        const std::size_t s = count / a;
        const std::size_t offset = passTwiddles.size();
        const bool replicated = s == 4;
        passes.push_back ({ q, s, offset });
        passTwiddles.resize (offset + 6 * q * (replicated ? 4 : 1));

        for (std::size_t b = 0; b < q; ++b)
            for (std::size_t r = 1; r <= 3; ++r)
            {
                const ComplexBin w = twiddles[r * b * s];
                const std::size_t part = 2 * (r - 1); // w_r's real part; its imaginary part is next
                if (replicated)
                {
                    for (std::size_t copy = 0; copy < 4; ++copy)
                    {
                        passTwiddles[offset + 24 * b + 4 * part + copy] = w.re;
                        passTwiddles[offset + 24 * b + 4 * (part + 1) + copy] = w.im;
                    }
                }
                else
                {
                    passTwiddles[offset + part * q + b] = w.re;
                    passTwiddles[offset + (part + 1) * q + b] = w.im;
                }
            }
    }

    scratch.assign (2 * count, 0.0f);

    std::atomic<unsigned char>& chosen = chosenForms[log2Count];
    if (chosen.load (std::memory_order_relaxed) == 0)
        chosen.store (static_cast<unsigned char> (static_cast<int> (fastestForm()) + 1), std::memory_order_relaxed);
    usePassForm (static_cast<PassForm> (chosen.load (std::memory_order_relaxed) - 1));
}

RadixFourKernel::PassForm RadixFourKernel::fastestForm()
{
    if (count < 4)
        return PassForm::baseline;

    // Forward transforms of a fixed signal (no zeros, no subnormals), in batches of at least 4096
    // points so that each timing is long against the clock's resolution. The forms take turns,
    // and each keeps its fastest batch, so that a pause of the thread counts against none.
    std::vector<float> input (2 * count), output (2 * count);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float> (std::sin (0.1 * static_cast<double> (i)) + 0.25);
    const std::size_t batch = std::max<std::size_t> (1, 4096 / count);
    constexpr int rounds = 8;

    std::array<double, std::size (passForms)> fastest {};
    fastest.fill (std::numeric_limits<double>::infinity());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t f = 0; f < std::size (passForms); ++f)
        {
            if (! processorRuns (passForms[f]))
                continue;
            form = passForms[f];
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < batch; ++i)
                run<false, true> (input.data(), nullptr, output.data(), noLimit);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            fastest[f] = std::min (fastest[f], took.count());
        }

    // Ties go to the narrower form.
    std::size_t best = 0;
    for (std::size_t f = 1; f < fastest.size(); ++f)
        if (fastest[f] < fastest[best])
            best = f;
    return passForms[best];
}

std::size_t RadixFourKernel::passCount() const noexcept
{
    const bool separateRadixTwo = radixTwoFirst && count / 8 > fusedRadixTwoLanes;
    return passes.size() + (separateRadixTwo ? 1 : 0);
}

bool RadixFourKernel::processorRuns (PassForm candidate) noexcept
{
    return processorSupports (candidate);
}

const char* RadixFourKernel::nameOf (PassForm form) noexcept
{
    switch (form)
    {
        case PassForm::baseline:
            return "baseline";
        case PassForm::avx2:
            return "AVX2";
        case PassForm::avx512:
            return "AVX-512";
    }
    return "?";
}

void RadixFourKernel::forward (std::span<const float> input, std::span<float> output) noexcept
{
    assert (input.size() >= 2 * count && output.size() >= 2 * count);
    run<false, false> (input.data(), nullptr, output.data(), noLimit);
}

void RadixFourKernel::forwardInterleaved (std::span<const float> input, std::span<float> output) noexcept
{
    assert (input.size() >= 2 * count && output.size() >= 2 * count);
    run<false, true> (input.data(), nullptr, output.data(), noLimit);
}

void RadixFourKernel::forwardInterleavedWindowed (std::span<const float> input, std::span<const float> window,
                                                  std::span<float> output) noexcept
{
    assert (input.size() >= 2 * count && window.size() >= 2 * count && output.size() >= 2 * count);
    run<false, true> (input.data(), window.data(), output.data(), noLimit);
}

void RadixFourKernel::forwardInterleavedPasses (std::span<const float> input, std::span<float> output, std::size_t passesToRun) noexcept
{
    assert (input.size() >= 2 * count && output.size() >= 2 * count);
    run<false, true> (input.data(), nullptr, output.data(), passesToRun);
}

void RadixFourKernel::inverse (std::span<const float> input, std::span<float> output) noexcept
{
    assert (input.size() >= 2 * count && output.size() >= 2 * count);
    run<true, false> (input.data(), nullptr, output.data(), noLimit);
}

template <bool inverseDirection, bool interleavedInput>
void RadixFourKernel::run (const float* input, const float* window, float* output, std::size_t passLimit) noexcept
{
    const KernelPlan plan { count, radixTwoFirst, twiddles, passes, passTwiddles.data(), scratch.data() };
    switch (form)
    {
#if defined(__x86_64__) || defined(__i386__)
        case PassForm::avx512:
            avx512Passes::runPasses<inverseDirection, interleavedInput> (plan, input, window, output, passLimit);
            return;
        case PassForm::avx2:
            avx2Passes::runPasses<inverseDirection, interleavedInput> (plan, input, window, output, passLimit);
            return;
#else
        case PassForm::avx512:
        case PassForm::avx2:
#endif
        case PassForm::baseline:
            break;
    }
    baselinePasses::runPasses<inverseDirection, interleavedInput> (plan, input, window, output, passLimit);
}

void RadixFourKernel::usePassForm (PassForm wanted) noexcept
{
    form = wanted;
    while (! processorRuns (form))
        form = static_cast<PassForm> (static_cast<int> (form) - 1);
}

void RadixFourKernel::useFormForEverySize (PassForm wanted) noexcept
{
    while (! processorRuns (wanted))
        wanted = static_cast<PassForm> (static_cast<int> (wanted) - 1);
    for (auto& chosen : chosenForms)
        chosen.store (static_cast<unsigned char> (static_cast<int> (wanted) + 1), std::memory_order_relaxed);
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

    // t[k] = (cos θ, sin θ), θ = k·(−2π/N) − π/2, k = 0 .. N/4.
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
// A[k] = S + U and A[M − k] = conj(S − U) from P = X[k] and Q = conj(X[M − k]), with S = P + Q
// and U = (P − Q)·conj(t).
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

// Inverse tangle of the packed spectrum (given split) into A, both halves in one loop.
void tangle (std::size_t m, const float* __restrict xRe, const float* __restrict xIm,
             const float* __restrict tRe, const float* __restrict tIm,
             float* __restrict aRe, float* __restrict aIm) noexcept
{
    aRe[0] = xRe[0] + xIm[0];
    aIm[0] = xRe[0] - xIm[0];
    if (m < 2)
        return;

    const std::size_t half = m / 2;
    for (std::size_t k = 1; k < half; ++k)
        tanglePair (xRe[k], xIm[k], xRe[m - k], xIm[m - k], tRe[k], tIm[k],
                    aRe[k], aIm[k], aRe[m - k], aIm[m - k]);

    float unusedRe, unusedIm;
    tanglePair (xRe[half], xIm[half], xRe[half], xIm[half], tRe[half], tIm[half],
                unusedRe, unusedIm, aRe[half], aIm[half]);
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
} // namespace

void PackedRealFft::forward (std::span<const float> input, std::span<ComplexBin> output) noexcept
{
    forwardBins (input, output, 0, count / 2 - 1);
}

void PackedRealFft::forwardBins (std::span<const float> input, std::span<ComplexBin> output,
                                 std::size_t first, std::size_t last) noexcept
{
    assert (input.size() >= count && output.size() >= count / 2);
    if (count == 0)
        return;

    // The even samples are the real parts and the odd samples the imaginary parts of M complex
    // values: the samples are those values interleaved, and the kernel splits them in its first
    // pass.
    kernel.forwardInterleaved (input.first (count), bufferA);
    untangleInto (output, first, last);
}

void PackedRealFft::forwardWindowedBins (std::span<const float> input, std::span<const float> window,
                                         std::span<ComplexBin> output, std::size_t first, std::size_t last) noexcept
{
    assert (input.size() >= count && window.size() >= count && output.size() >= count / 2);
    if (count == 0)
        return;

    kernel.forwardInterleavedWindowed (input.first (count), window.first (count), bufferA);
    untangleInto (output, first, last);
}

void PackedRealFft::untangleInto (std::span<ComplexBin> output, std::size_t first, std::size_t last) noexcept
{
    // B is free for the untangle's upper half.
    const std::size_t m = count / 2;
    switch (kernel.passForm())
    {
#if defined(__x86_64__) || defined(__i386__)
        case RadixFourKernel::PassForm::avx512:
            avx512Passes::untangle (m, first, last, bufferA.data(), bufferA.data() + m, untangleRe.data(),
                                    untangleIm.data(), bufferB.data(), bufferB.data() + m, output.data());
            return;
        case RadixFourKernel::PassForm::avx2:
            avx2Passes::untangle (m, first, last, bufferA.data(), bufferA.data() + m, untangleRe.data(),
                                  untangleIm.data(), bufferB.data(), bufferB.data() + m, output.data());
            return;
#else
        case RadixFourKernel::PassForm::avx512:
        case RadixFourKernel::PassForm::avx2:
#endif
        case RadixFourKernel::PassForm::baseline:
            break;
    }
    baselinePasses::untangle (m, first, last, bufferA.data(), bufferA.data() + m, untangleRe.data(), untangleIm.data(),
                              bufferB.data(), bufferB.data() + m, output.data());
}

void PackedRealFft::inverse (std::span<const ComplexBin> input, std::span<float> output) noexcept
{
    assert (input.size() >= count / 2 && output.size() >= count);
    const std::size_t m = count / 2;
    if (m == 0)
        return;

    // The packed bins are split into B (free until the kernel writes it) and tangled into A.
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
