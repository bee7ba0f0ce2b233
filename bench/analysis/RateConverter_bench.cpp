// Cost of the rate conversion in front of each detector: one minute of stereo noise converted
// from 44.1 and 48 kHz to key detection's 11,025 Hz and tempo detection's 22,050 Hz, pushed in
// runs of 1024 samples, in the form the processor runs and in the baseline form. The counter
// ns_per_output is the CPU time of one output sample of both channels.

#include "analysis/KeyAnalyser.h"
#include "analysis/RateConverter.h"
#include "analysis/TempoDetector.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace
{
void convert (benchmark::State& state, double inputRate, RateConverter::Band band, bool baseline)
{
    const auto frames = static_cast<std::size_t> (60.0 * inputRate);
    std::vector<float> left (frames), right (frames);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < frames; ++i)
    {
        noise = noise * 1664525u + 1013904223u;
        left[i] = static_cast<float> (noise >> 8) / 8388608.0f - 1.0f;
        right[i] = 0.5f * left[i];
    }
    std::vector<float> outLeft (1024), outRight (1024);
    const auto same = [] (float x) { return x; };

    RateConverter converter;
    std::size_t outputs = 0;
    for (auto _ : state)
    {
        converter.prepare (inputRate, band);
        if (baseline)
            converter.useBaselineForm();
        outputs = 0;
        for (std::size_t i = 0; i < frames; i += 1024)
        {
            const std::size_t n = std::min<std::size_t> (1024, frames - i);
            outputs += converter.process (&left[i], &right[i], n, outLeft.data(), outRight.data(), same);
        }
        benchmark::DoNotOptimize (outLeft.data());
    }
    state.counters["ns_per_output"] = benchmark::Counter (static_cast<double> (outputs) * 1.0e-9,
                                                          benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["taps"] = static_cast<double> (2 * converter.getHalfWidth());
}
} // namespace

BENCHMARK_CAPTURE (convert, key_44100, 44100.0, KeyAnalyser::analysisBand, false)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (convert, key_44100_baseline, 44100.0, KeyAnalyser::analysisBand, true)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (convert, key_48000, 48000.0, KeyAnalyser::analysisBand, false)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (convert, key_48000_baseline, 48000.0, KeyAnalyser::analysisBand, true)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (convert, tempo_44100, 44100.0, TempoDetector::analysisBand, false)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (convert, tempo_44100_baseline, 44100.0, TempoDetector::analysisBand, true)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (convert, tempo_48000, 48000.0, TempoDetector::analysisBand, false)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (convert, tempo_48000_baseline, 48000.0, TempoDetector::analysisBand, true)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
