// A Vamp run of the built library on one minute of 44.1 kHz stereo music, through the Vamp host
// SDK's loader with all adapters as Sonic Visualiser and Audacity load plug-ins, against the
// command-line analyser's analysis of the same audio (the engine fed as brackmoor-key feeds it,
// decoding left out), and, when qm-dsp is installed, against qm-dsp's key detector as a Vamp
// plug-in through the same host (bench/peers/QmKeyVamp.cpp). Prints the times and the ratios, of
// the fastest repetitions (target against the tool: at most 1.2).
#include "../support/Music.h"
#include "analysis/FlushToZero.h"
#include "analysis/StreamAnalysis.h"

#include <benchmark/benchmark.h>
#include <vamp-hostsdk/PluginLoader.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr double rate = 44100.0;
constexpr double seconds = 60.0;

const synth::Stereo& oneMinute()
{
    static const synth::Stereo audio = bench::music (rate, seconds);
    return audio;
}

void BM_ToolAnalysis (benchmark::State& state)
{
    const auto& audio = oneMinute();
    const ScopedFlushToZero flushToZero;
    auto analysis = std::make_unique<StreamAnalysis>();
    analysis->prepare (rate);
    constexpr std::size_t chunk = 65536; // as brackmoor-key reads files
    for (auto _ : state)
    {
        analysis->reset();
        for (std::size_t at = 0; at < audio.frames(); at += chunk)
            analysis->feed (audio.left.data() + at, audio.right.data() + at, std::min (chunk, audio.frames() - at), [] (std::uint64_t) {});
        benchmark::DoNotOptimize (analysis->shown());
    }
    bench::realTimeFactor (state, seconds);
}

// A Vamp run as hosts make one: the plug-in's preferred block and step, the last block padded.
void vampRun (benchmark::State& state, const std::string& key, std::size_t channelCount)
{
    const auto& audio = oneMinute();
    using Vamp::HostExt::PluginLoader;
    std::unique_ptr<Vamp::Plugin> plugin (PluginLoader::getInstance()->loadPlugin (key, static_cast<float> (rate), PluginLoader::ADAPT_ALL));
    if (plugin == nullptr)
    {
        state.SkipWithError ("the Vamp library was not found");
        return;
    }
    const auto block = plugin->getPreferredBlockSize();
    const auto step = plugin->getPreferredStepSize();
    if (! plugin->initialise (channelCount, step, block))
    {
        state.SkipWithError ("initialise failed");
        return;
    }
    std::vector<float> left (block), right (block);
    const float* channels[] = { left.data(), right.data() };
    std::size_t features = 0;
    for (auto _ : state)
    {
        plugin->reset();
        for (std::size_t at = 0; at < audio.frames(); at += step)
        {
            for (std::size_t i = 0; i < block; ++i)
            {
                left[i] = at + i < audio.frames() ? audio.left[at + i] : 0.0f;
                right[i] = at + i < audio.frames() ? audio.right[at + i] : 0.0f;
            }
            const auto set = plugin->process (channels, Vamp::RealTime::frame2RealTime (static_cast<long> (at), static_cast<unsigned int> (rate)));
            for (const auto& [output, list] : set)
                features += list.size();
        }
        features += plugin->getRemainingFeatures().size();
    }
    benchmark::DoNotOptimize (features);
    bench::realTimeFactor (state, seconds);
}

void BM_VampRun (benchmark::State& state)
{
    vampRun (state, "brackmoor-key:brackmoor-key", 2);
}

#ifdef BRACKMOOR_PEER_VAMP_DIR
// qm-dsp's detector takes one channel: the host's channel adapter mixes the stereo audio down.
void BM_QmDspKeyVampRun (benchmark::State& state)
{
    vampRun (state, "qm-key-bench:qm-key", 2);
}
BENCHMARK (BM_QmDspKeyVampRun)->Unit (benchmark::kMillisecond)->MinTime (3.0);
#endif

// Keeps each benchmark's CPU time per iteration, of its fastest repetition, for the ratio.
class Reporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> cpuSeconds;

    // The time of the benchmark whose name starts with `name`, or 0.
    double of (const std::string& name) const
    {
        for (const auto& [benchmark, time] : cpuSeconds)
            if (benchmark.rfind (name, 0) == 0)
                return time;
        return 0.0;
    }

    void ReportRuns (const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
        {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            const auto seconds = run.cpu_accumulated_time / static_cast<double> (run.iterations);
            auto& fastest = cpuSeconds[run.benchmark_name()];
            fastest = fastest > 0.0 ? std::min (fastest, seconds) : seconds;
        }
        ConsoleReporter::ReportRuns (runs);
    }
};
} // namespace

BENCHMARK (BM_ToolAnalysis)->Unit (benchmark::kMillisecond)->MinTime (3.0);
BENCHMARK (BM_VampRun)->Unit (benchmark::kMillisecond)->MinTime (3.0);

int main (int argc, char** argv)
{
#ifdef BRACKMOOR_PEER_VAMP_DIR
    ::setenv ("VAMP_PATH", BRACKMOOR_VAMP_DIR ":" BRACKMOOR_PEER_VAMP_DIR, 1);
#else
    ::setenv ("VAMP_PATH", BRACKMOOR_VAMP_DIR, 1);
#endif
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    const auto tool = reporter.of ("BM_ToolAnalysis");
    const auto vamp = reporter.of ("BM_VampRun");
    if (const auto qm = reporter.of ("BM_QmDspKeyVampRun"); qm > 0.0 && vamp > 0.0)
        std::printf ("Vamp run %.1f ms, qm-dsp's key detector through the same host %.1f ms: ratio %.3f\n", vamp * 1e3, qm * 1e3, vamp / qm);
    if (tool > 0.0 && vamp > 0.0)
        std::printf ("Vamp run %.1f ms, brackmoor-key's analysis %.1f ms of CPU time on one minute (fastest repetitions): ratio %.3f (target <= 1.2)\n", vamp * 1e3,
                     tool * 1e3, vamp / tool);
    benchmark::Shutdown();
    return 0;
}
