#pragma once

#include <cstddef>
#include <span>
#include <vector>

// The real-input FFT shared by the key and tempo detectors and the analysis window. Everything is
// sized in prepare; transforms allocate nothing.

/** One complex spectrum value: real part first, then imaginary part. */
struct ComplexBin
{
    float re = 0.0f;
    float im = 0.0f;
};

/** Complex FFT of a power-of-two size c on split buffers (2c floats: the c real parts, then the c
    imaginary parts). Self-sorting radix-4 Stockham, decimation in time, natural order in and out;
    sizes 2·4^k begin with one radix-2 pass. Unnormalised in both directions. */
class RadixFourKernel
{
public:
    /** Builds the twiddle tables and the scratch buffer for size c (a power of two, or 0 for an
        empty kernel that does nothing), and chooses the form of the passes that runs fastest here
        at that size: the first prepare of a size in the program times each form the processor
        runs, later ones reuse that choice. Allocates. */
    void prepare (std::size_t size);

    /** output[k] = Σ input[n]·e^{−2πi·nk/c}. input and output hold 2c floats and must not overlap;
        input is left untouched. */
    void forward (std::span<const float> input, std::span<float> output) noexcept;

    /** forward from interleaved input: input holds c complex values as (re, im) pairs, the output
        is split. Same results as forward on the split form of the input. */
    void forwardInterleaved (std::span<const float> input, std::span<float> output) noexcept;

    /** forwardInterleaved of input[i]·window[i] (2c floats each), the products taken as the first
        pass loads the input: the same results to the bit as forwardInterleaved of the products. */
    void forwardInterleavedWindowed (std::span<const float> input, std::span<const float> window, std::span<float> output) noexcept;

    /** output[k] = Σ input[n]·e^{+2πi·nk/c}, same buffers and rules as forward. */
    void inverse (std::span<const float> input, std::span<float> output) noexcept;

    std::size_t size() const noexcept { return count; }

    /** The builds of the passes: for the baseline processor (SSE2 on x86-64), for AVX2 and for
        AVX-512. All give identical results to the bit; they differ only in speed, which depends on
        the processor. */
    enum class PassForm
    {
        baseline,
        avx2,
        avx512,
    };
    static constexpr PassForm passForms[] { PassForm::baseline, PassForm::avx2, PassForm::avx512 };

    /** Whether this processor can run the form (the baseline form always). */
    static bool processorRuns (PassForm candidate) noexcept;

    /** The form's name, as measurements print it: "baseline", "AVX2" or "AVX-512". */
    static const char* nameOf (PassForm form) noexcept;

    /** Runs the given form from now on; a form the processor cannot run falls back to the widest
        one below it that it can. prepare chooses by timing (see prepare). */
    void usePassForm (PassForm wanted) noexcept;

    /** The form that runs. */
    PassForm passForm() const noexcept { return form; }

    /** From now on every prepare, of every size, runs `wanted` (or the widest form below it that
        the processor runs) instead of timing the forms: for measuring the detectors as they run
        on a processor where that form is the fastest. Kernels prepared before keep their form. */
    static void useFormForEverySize (PassForm wanted) noexcept;

    /** The number of passes forwardInterleaved makes over memory: one per radix-4 pass, and the
        radix-2 pass of the sizes 2·4^k, which is done within the first radix-4 pass up to
        c = 2048. */
    std::size_t passCount() const noexcept;

    /** For measuring the cost of each pass: the first `count` passes of forwardInterleaved and
        nothing after them; unless count is passCount(), output holds no transform. */
    void forwardInterleavedPasses (std::span<const float> input, std::span<float> output, std::size_t count) noexcept;

    /** One radix-4 pass (a, s) of the plan: q = a/4 blocks of s lanes, and where its twiddles
        start in the pass twiddles (w1 = W^{b·s}, w2 = W^{2b·s}, w3 = W^{3b·s} of each block b,
        copied from the table in the layout the pass's loops read). */
    struct Pass
    {
        std::size_t blocks = 0;
        std::size_t lanes = 0;
        std::size_t twiddleOffset = 0;
    };

private:
    template <bool inverseDirection, bool interleavedInput>
    void run (const float* input, const float* window, float* output, std::size_t passLimit) noexcept;

    PassForm fastestForm();

    std::size_t count = 0;
    bool radixTwoFirst = false;
    PassForm form = PassForm::baseline;
    std::vector<ComplexBin> twiddles; // W^k = e^{−2πi·k/c}, k = 0 .. 3c/4 − 1
    std::vector<Pass> passes;         // radix-4 passes, deepest level first
    std::vector<float> passTwiddles;  // per pass, in execution order
    std::vector<float> scratch;       // split, c complex values
};

/** Real-input FFT of a power-of-two size N, computed through a complex FFT of size M = N/2.
    The spectrum is the packed half spectrum: bin k (1 ≤ k < M) holds X[k] = Σ x[n]·e^{−2πi·nk/N};
    bin 0 holds X[0] in its real slot and the Nyquist value X[N/2] in its imaginary slot.
    Neither direction scales: inverse (forward (x)) = N·x. One object runs one transform at a time. */
class PackedRealFft
{
public:
    /** Sizes the kernel, buffers and tables for N. N must be a power of two; below 2 the transform
        is empty (size() == 0) and forward and inverse do nothing. Allocates. */
    void prepare (std::size_t size);

    /** The N samples of input into the M packed bins of output. */
    void forward (std::span<const float> input, std::span<ComplexBin> output) noexcept;

    /** forwardBins of input[n]·window[n] (N floats each), the products taken as the transform's
        first pass loads the input: the same results to the bit as forwardBins of the products. */
    void forwardWindowedBins (std::span<const float> input, std::span<const float> window, std::span<ComplexBin> output,
                              std::size_t first, std::size_t last) noexcept;

    /** forward for packed bins first .. last only (bin 0 is the pair X[0], X[N/2]): those come
        out as forward gives them, to the bit; others of output may be overwritten or left. The
        untangle, the transform's last step, then does only the work those bins need. */
    void forwardBins (std::span<const float> input, std::span<ComplexBin> output, std::size_t first, std::size_t last) noexcept;

    /** The M packed bins of input into the N samples of output. */
    void inverse (std::span<const ComplexBin> input, std::span<float> output) noexcept;

    /** N, or 0 when empty. */
    std::size_t size() const noexcept { return count; }

    /** M = N/2, the number of packed bins. */
    std::size_t bins() const noexcept { return count / 2; }

    /** The form of the kernel's passes (see RadixFourKernel::usePassForm); prepare chooses by
        timing them. */
    void usePassForm (RadixFourKernel::PassForm wanted) noexcept { kernel.usePassForm (wanted); }
    RadixFourKernel::PassForm passForm() const noexcept { return kernel.passForm(); }

private:
    // The untangle of the kernel's result in A into bins first .. last of output.
    void untangleInto (std::span<ComplexBin> output, std::size_t first, std::size_t last) noexcept;

    std::size_t count = 0;
    RadixFourKernel kernel;
    std::vector<float> bufferA, bufferB;       // split, M complex values each
    std::vector<float> untangleRe, untangleIm; // t[k] = −i·e^{−2πi·k/N}, k = 0 .. N/4
};

/** Symmetric Hann window of the given size: w[n] = 0.5 − 0.5·cos(2π·n/(N − 1)), computed in double
    precision; w[0] = w[N−1] = 0. A size of 1 gives {1}, a size of 0 an empty window. Allocates. */
std::vector<float> hannWindow (std::size_t size);

/** Squares a packed half spectrum in place into a packed power spectrum (the spectrum of the
    circular autocorrelation): bin k ≥ 1 becomes (re² + im², 0); bin 0 becomes (re², im²), its two
    real values squared separately. */
void packedPowerSpectrum (std::span<ComplexBin> spectrum) noexcept;
