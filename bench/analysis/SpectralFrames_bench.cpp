// Real FFT speed at the detectors' sizes, beside FFTW's single-precision real transform
// (FFTW_MEASURE) of the same sizes in the same run. After the runs a summary prints our CPU time,
// FFTW's and the ratio for each size. On a busy machine run it with repetitions, e.g.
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

void forward (benchmark::State& state, RadixFourKernel::PassForm form)
{
    const auto n = static_cast<std::size_t> (state.range (0));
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

// The form of the passes prepare chooses: AVX2 where the processor has it.
void forwardTransform (benchmark::State& state) { forward (state, RadixFourKernel::PassForm::avx2); }

// The baseline form of the passes (SSE2 on x86-64).
void forwardTransformBaselinePasses (benchmark::State& state) { forward (state, RadixFourKernel::PassForm::baseline); }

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
BENCHMARK (forwardTransformBaselinePasses)->Arg (4096)->Arg (16384)->Unit (benchmark::kNanosecond)->ComputeStatistics ("min", bench::fastestOf);
BENCHMARK (inverseTransform)->Arg (4096)->Arg (16384)->Unit (benchmark::kNanosecond);
BENCHMARK (stereoPowerFrame)->Arg (4096)->Arg (16384)->Unit (benchmark::kNanosecond);

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    bench::CpuTimes times;
    benchmark::RunSpecifiedBenchmarks (&times);
    std::printf ("\nForward real transform, CPU time per transform:\n");
    for (const char* size : { "4096", "16384" })
    {
        const double ours = times.seconds (std::string ("forwardTransform/") + size) * 1e9;
        const double baseline = times.seconds (std::string ("forwardTransformBaselinePasses/") + size) * 1e9;
        const double fftw = times.seconds (std::string ("fftwForwardTransform/") + size) * 1e9;
        if (ours > 0.0 && fftw > 0.0)
            std::printf ("  N = %5s: ours %7.0f ns, FFTW %7.0f ns, ratio %.2f (baseline passes %7.0f ns, ratio %.2f)\n", size,
                         ours, fftw, ours / fftw, baseline, baseline / fftw);
    }
    benchmark::Shutdown();
    return 0;
}
