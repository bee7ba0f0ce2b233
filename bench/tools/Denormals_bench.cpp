// The cost of denormal input: 30 seconds of 44.1 kHz stereo whose samples are all denormal
// against 30 seconds of music, through the command-line analyser (decoding and analysing a 32-bit
// float WAV) and through the plug-in's analysis worker (its own thread draining the queue that the
// audio thread fills). Prints each time and, at the end, the ratio of denormal to normal input for
// both paths: without flush-to-zero where the analysis runs, denormal input costs many times more.
#include "../support/Music.h"
#include "FileAnalysis.h"
#include "analysis/Synth.h"
#include "processor/KeyWorker.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace
{
constexpr double rate = 44100.0;
constexpr double seconds = 30.0;

const synth::Stereo& music()
{
    static const synth::Stereo audio = bench::music (rate, seconds);
    return audio;
}

// Every sample a denormal of either sign, from a fixed pseudo-random sequence.
const synth::Stereo& denormals()
{
    static const synth::Stereo audio = [] {
        synth::Stereo a (rate, seconds);
        std::uint32_t state = 12345;
        const auto next = [&state] {
            state = state * 1664525u + 1013904223u;
            const std::uint32_t bits = (state >> 9) | 1u; // a mantissa that is never 0, exponent 0
            float x;
            std::memcpy (&x, &bits, sizeof x);
            return (state & 1u) != 0 ? -x : x;
        };
        for (std::size_t i = 0; i < a.frames(); ++i)
        {
            a.left[i] = next();
            a.right[i] = next();
        }
        return a;
    }();
    return audio;
}

juce::File wavFile (const char* name, const synth::Stereo& audio)
{
    const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name);
    if (file.existsAsFile())
        return file;
    juce::AudioBuffer<float> buffer (2, static_cast<int> (audio.frames()));
    std::copy (audio.left.begin(), audio.left.end(), buffer.getWritePointer (0));
    std::copy (audio.right.begin(), audio.right.end(), buffer.getWritePointer (1));
    auto stream = file.createOutputStream();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 32, {}, 0));
    stream.release();
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    return file;
}

const char* const musicFile = "brackmoor-bench-music-float.wav";
const char* const denormalFile = "brackmoor-bench-denormals-float.wav";

void toolOn (benchmark::State& state, const char* name, const synth::Stereo& audio)
{
    const auto path = wavFile (name, audio).getFullPathName().toStdString();
    for (auto _ : state)
    {
        std::string error;
        auto result = cli::analyseFile (path, {}, error);
        if (! result)
            state.SkipWithError (error.c_str());
        benchmark::DoNotOptimize (result);
    }
}

// The worker as in the plug-in: blocks of 512 pushed as fast as the queue takes them, timed until
// the worker thread has drained the last one.
void workerOn (benchmark::State& state, const synth::Stereo& audio)
{
    KeyWorker worker;
    worker.prepare (rate);
    std::vector<float> l (512), r (512);
    for (auto _ : state)
    {
        for (std::size_t start = 0; start < audio.frames(); start += 512)
        {
            const auto n = std::min<std::size_t> (512, audio.frames() - start);
            std::copy_n (audio.left.begin() + static_cast<std::ptrdiff_t> (start), n, l.begin());
            std::copy_n (audio.right.begin() + static_cast<std::ptrdiff_t> (start), n, r.begin());
            float* channels[2] = { l.data(), r.data() };
            worker.waitUntilQueuedAtMost (worker.getCapacity() / 2);
            worker.pushBlock (channels, static_cast<int> (n), 2, true);
        }
        worker.waitUntilQueuedAtMost (0);
        worker.restartAnalysis();
    }
    worker.stopThread (-1);
}

void BM_ToolOnMusic (benchmark::State& state) { toolOn (state, musicFile, music()); }
void BM_ToolOnDenormals (benchmark::State& state) { toolOn (state, denormalFile, denormals()); }
void BM_WorkerOnMusic (benchmark::State& state) { workerOn (state, music()); }
void BM_WorkerOnDenormals (benchmark::State& state) { workerOn (state, denormals()); }
} // namespace

BENCHMARK (BM_ToolOnMusic)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (BM_ToolOnDenormals)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (BM_WorkerOnMusic)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);
BENCHMARK (BM_WorkerOnDenormals)->Unit (benchmark::kMillisecond)->UseRealTime()->MinTime (2.0);

namespace
{
// The console report, keeping each benchmark's real time per iteration for the ratios.
class KeepingReporter final : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1000.0; // milliseconds
        ConsoleReporter::ReportRuns (runs);
    }
    std::map<std::string, double> seconds;
};
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);

    const auto ratio = [&reporter] (const char* path, const std::string& denormal, const std::string& normal) {
        const auto d = reporter.seconds.find (denormal), n = reporter.seconds.find (normal);
        if (d != reporter.seconds.end() && n != reporter.seconds.end() && n->second > 0.0)
            std::printf ("%s: 30 s of denormal samples %.2f s, 30 s of music %.2f s, ratio %.2f\n", path, d->second, n->second,
                         d->second / n->second);
    };
    ratio ("command-line analyser", "BM_ToolOnDenormals/min_time:2.000/real_time", "BM_ToolOnMusic/min_time:2.000/real_time");
    ratio ("analysis worker", "BM_WorkerOnDenormals/min_time:2.000/real_time", "BM_WorkerOnMusic/min_time:2.000/real_time");

    benchmark::Shutdown();
    for (const auto* name : { musicFile, denormalFile })
        juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name).deleteFile();
    return 0;
}
