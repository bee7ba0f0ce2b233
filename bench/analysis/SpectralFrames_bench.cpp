// Real FFT speed at the detectors' sizes, beside FFTW's single-precision real transform
// (FFTW_MEASURE) of the same sizes in the same run: the form of the passes prepare chooses, and
// each form the processor runs, forced, down to the cost of each of the kernel's passes. After
// the runs a summary prints our CPU time, FFTW's and the ratio for each size and form, and each
// form's cost per pass. On a busy machine run it with repetitions, e.g.
//   SpectralFrames_bench --benchmark_repetitions=20 --benchmark_enable_random_interleaving=true
// and the summary compares the fastest repetitions.

#include "../support/CpuTimes.h"
#include "analysis/SpectralFrames.h"
#include "analysis/StereoFrames.h"

#include <benchmark/benchmark.h>

#if BRACKMOOR_BENCH_HAVE_FFTW
#include <fftw3.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
std::vector<float> noise (std::size_t n)
{
    std::mt19937 engine (1234);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<float> x (n);
    for (auto& v : x)
        v = dist (engine);
    return x;
}

using PassForm = RadixFourKernel::PassForm;

// The form prepare chooses for the size.
void forwardTransform (benchmark::State& state)
{
    const auto n = static_cast<std::size_t> (state.range (0));
    PackedRealFft fft;
    fft.prepare (n);
    const auto input = noise (n);
    std::vector<ComplexBin> output (n / 2);

    for (auto _ : state)
    {
        fft.forward (input, output);
        benchmark::DoNotOptimize (output.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel (RadixFourKernel::nameOf (fft.passForm()));
}

// Each form, forced (arguments: size, form).
void forwardTransformForm (benchmark::State& state)
{
    const auto n = static_cast<std::size_t> (state.range (0));
    const auto form = static_cast<PassForm> (state.range (1));
    if (! RadixFourKernel::processorRuns (form))
    {
        state.SkipWithError ("this processor cannot run the form");
        return;
    }
    PackedRealFft fft;
    fft.prepare (n);
    fft.usePassForm (form);
    const auto input = noise (n);
    std::vector<ComplexBin> output (n / 2);

    for (auto _ : state)
    {
        fft.forward (input, output);
        benchmark::DoNotOptimize (output.data());
        benchmark::ClobberMemory();
    }
}

// The first k passes of the real transform's kernel (N/2 complex values from the interleaved
// samples), forced to one form (arguments: real size N, form, k); the summary takes differences.
void kernelPasses (benchmark::State& state)
{
    const auto n = static_cast<std::size_t> (state.range (0));
    const auto form = static_cast<PassForm> (state.range (1));
    const auto count = static_cast<std::size_t> (state.range (2));
    if (! RadixFourKernel::processorRuns (form))
    {
        state.SkipWithError ("this processor cannot run the form");
        return;
    }
    RadixFourKernel kernel;
    kernel.prepare (n / 2);
    kernel.usePassForm (form);
    const auto input = noise (n);
    std::vector<float> output (n);

    for (auto _ : state)
    {
        kernel.forwardInterleavedPasses (input, output, count);
        benchmark::DoNotOptimize (output.data());
        benchmark::ClobberMemory();
    }
}

// Passes of the kernel of a real transform of n points.
std::size_t passCountAt (std::size_t n)
{
    RadixFourKernel kernel;
    kernel.prepare (n / 2);
    return kernel.passCount();
}

constexpr std::int64_t sizes[] { 4096, 16384 };

void formArguments (benchmark::internal::Benchmark* b)
{
    for (const auto n : sizes)
        for (const auto form : RadixFourKernel::passForms)
            b->Args ({ n, static_cast<std::int64_t> (form) });
}

void passArguments (benchmark::internal::Benchmark* b)
{
    for (const auto n : sizes)
        for (const auto form : RadixFourKernel::passForms)
            for (std::size_t k = 1; k <= passCountAt (static_cast<std::size_t> (n)); ++k)
                b->Args ({ n, static_cast<std::int64_t> (form), static_cast<std::int64_t> (k) });
}

void inverseTransform (benchmark::State& state)
{
    const auto n = static_cast<std::size_t> (state.range (0));
    PackedRealFft fft;
    fft.prepare (n);
    const auto signal = noise (n);
    std::vector<ComplexBin> spectrum (n / 2);
    fft.forward (signal, spectrum);
    std::vector<float> output (n);

    for (auto _ : state)
    {
        fft.inverse (spectrum, output);
        benchmark::DoNotOptimize (output.data());
        benchmark::ClobberMemory();
    }
}

// One stereo power frame as the detectors run it: key detection at 16384 points into doubles
// over bins 1 .. M − 1 with the level sum, tempo detection at 4096 points into floats over a
// band of about 680 bins.
void stereoPowerFrame (benchmark::State& state)
{
    const auto n = static_cast<std::size_t> (state.range (0));
    const bool keyDetection = n == 16384;
    const auto left = noise (n);
    const auto right = noise (n);
    StereoFrames<double> keyFrames;
    StereoFrames<float> tempoFrames;
    if (keyDetection)
        keyFrames.prepare (n, 1, n / 2 - 1);
    else
        tempoFrames.prepare (n, 2, 682);
    // The rings' oldest sample at slot 1000, as after a while of pushing.
    for (std::size_t i = 0; i < n + 1000; ++i)
    {
        if (keyDetection)
            keyFrames.push (left[i % n], right[i % n]);
        else
            tempoFrames.push (left[i % n], right[i % n]);
    }

    for (auto _ : state)
    {
        if (keyDetection)
        {
            double sumOfSquares = 0.0;
            keyFrames.computePower (&sumOfSquares);
            benchmark::DoNotOptimize (sumOfSquares);
        }
        else
        {
            tempoFrames.computePower();
        }
        benchmark::ClobberMemory();
    }
}

#if BRACKMOOR_BENCH_HAVE_FFTW
void fftwForwardTransform (benchmark::State& state)
{
    const auto n = static_cast<std::size_t> (state.range (0));
    float* input = fftwf_alloc_real (n);
    fftwf_complex* output = fftwf_alloc_complex (n / 2 + 1);
    // Planning with FFTW_MEASURE overwrites the arrays, so the input is written afterwards.
    const fftwf_plan plan = fftwf_plan_dft_r2c_1d (static_cast<int> (n), input, output, FFTW_MEASURE);
    const auto signal = noise (n);
    std::copy (signal.begin(), signal.end(), input);

    for (auto _ : state)
    {
        fftwf_execute (plan);
        benchmark::DoNotOptimize (output);
        benchmark::ClobberMemory();
    }

    fftwf_destroy_plan (plan);
    fftwf_free (output);
    fftwf_free (input);
}
#endif
} // namespace

BENCHMARK (forwardTransform)->Arg (4096)->Arg (16384)->Unit (benchmark::kNanosecond)->ComputeStatistics ("min", bench::fastestOf);
#if BRACKMOOR_BENCH_HAVE_FFTW
BENCHMARK (fftwForwardTransform)->Arg (4096)->Arg (16384)->Unit (benchmark::kNanosecond)->ComputeStatistics ("min", bench::fastestOf);
#endif
BENCHMARK (forwardTransformForm)->Apply (formArguments)->Unit (benchmark::kNanosecond)->ComputeStatistics ("min", bench::fastestOf);
BENCHMARK (kernelPasses)->Apply (passArguments)->Unit (benchmark::kNanosecond)->ComputeStatistics ("min", bench::fastestOf);
BENCHMARK (inverseTransform)->Arg (4096)->Arg (16384)->Unit (benchmark::kNanosecond);
BENCHMARK (stereoPowerFrame)->Arg (4096)->Arg (16384)->Unit (benchmark::kNanosecond);

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    bench::CpuTimes times;
    benchmark::RunSpecifiedBenchmarks (&times);
    std::printf ("\nForward real transform, CPU time per transform (ratio = ours / FFTW's):\n");
    for (const auto n : sizes)
    {
        const std::string size = std::to_string (n);
        const double fftw = times.seconds ("fftwForwardTransform/" + size) * 1e9;
        const double chosen = times.seconds ("forwardTransform/" + size) * 1e9;
        PackedRealFft fft;
        fft.prepare (static_cast<std::size_t> (n));
        std::printf ("  N = %5s: FFTW %7.0f ns; the form prepare chose (%s) %7.0f ns, ratio %.2f\n", size.c_str(), fftw,
                     RadixFourKernel::nameOf (fft.passForm()), chosen, fftw > 0.0 ? chosen / fftw : 0.0);
        for (const auto form : RadixFourKernel::passForms)
        {
            const double t = times.seconds ("forwardTransformForm/" + size + "/" + std::to_string (static_cast<int> (form))) * 1e9;
            if (t > 0.0)
                std::printf ("      %-8s forced %7.0f ns, ratio %.2f\n", RadixFourKernel::nameOf (form), t, fftw > 0.0 ? t / fftw : 0.0);
        }
    }

    std::printf ("\nThe kernel's passes, CPU time of each (the first k passes less the first k - 1):\n");
    for (const auto n : sizes)
    {
        const std::size_t passes = passCountAt (static_cast<std::size_t> (n));
        for (const auto form : RadixFourKernel::passForms)
        {
            const std::string prefix = "kernelPasses/" + std::to_string (n) + "/" + std::to_string (static_cast<int> (form)) + "/";
            if (times.seconds (prefix + "1") <= 0.0)
                continue;
            std::printf ("  N = %5lld, %-8s", static_cast<long long> (n), RadixFourKernel::nameOf (form));
            double previous = 0.0;
            for (std::size_t k = 1; k <= passes; ++k)
            {
                const double upTo = times.seconds (prefix + std::to_string (k)) * 1e9;
                std::printf (" %6.0f", upTo - previous);
                previous = upTo;
            }
            std::printf ("  ns (all %6.0f ns)\n", previous);
        }
    }
    benchmark::Shutdown();
    return 0;
}
