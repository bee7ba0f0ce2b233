// The command-line analyser's cost on one minute of 44.1 kHz stereo audio: decoding plus
// analysis, and analysis alone, as real-time factors (audio seconds per CPU second); the peak
// resident memory of a brackmoor-key run; and the memory of one plug-in instance's analysis at
// 48 kHz (queue, detectors, snapshots), counted from its allocations.
#include "../support/Music.h"
#include "FileAnalysis.h"
#include "analysis/AnalysisEngine.h"
#include "analysis/PublishedResults.h"
#include "analysis/SampleQueue.h"
#include "analysis/Synth.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
std::atomic<bool> countingBytes { false };
std::atomic<std::size_t> bytesAllocated { 0 };
} // namespace

void* operator new (std::size_t size)
{
    if (countingBytes.load (std::memory_order_relaxed))
        bytesAllocated.fetch_add (size, std::memory_order_relaxed);
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }

namespace
{
constexpr double rate = 44100.0;
constexpr double seconds = 60.0;

const synth::Stereo& oneMinute()
{
    static const synth::Stereo audio = bench::music (rate, seconds);
    return audio;
}

const juce::File& oneMinuteFile()
{
    static const juce::File file = [] {
        const auto f = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("brackmoor-bench-one-minute.wav");
        const auto& audio = oneMinute();
        juce::AudioBuffer<float> buffer (2, static_cast<int> (audio.frames()));
        std::copy (audio.left.begin(), audio.left.end(), buffer.getWritePointer (0));
        std::copy (audio.right.begin(), audio.right.end(), buffer.getWritePointer (1));
        f.deleteFile();
        auto stream = f.createOutputStream();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 16, {}, 0));
        stream.release();
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        return f;
    }();
    return file;
}

void BM_DecodeAndAnalyseOneMinute (benchmark::State& state)
{
    const auto path = oneMinuteFile().getFullPathName().toStdString();
    for (auto _ : state)
    {
        std::string error;
        auto result = cli::analyseFile (path, {}, error);
        benchmark::DoNotOptimize (result);
    }
    bench::realTimeFactor (state, seconds);
}

void BM_AnalyseOneMinute (benchmark::State& state)
{
    const auto& audio = oneMinute();
    AnalysisEngine engine;
    engine.prepare (rate);
    for (auto _ : state)
    {
        engine.reset();
        PublishedResults published;
        engine.feedBlock (audio.left.data(), audio.right.data(), audio.frames(), 0, [&] { published.publish (engine.snapshot()); });
        benchmark::DoNotOptimize (published);
    }
    bench::realTimeFactor (state, seconds);
}
} // namespace

BENCHMARK (BM_DecodeAndAnalyseOneMinute)->Unit (benchmark::kMillisecond)->MinTime (2.0);
BENCHMARK (BM_AnalyseOneMinute)->Unit (benchmark::kMillisecond)->MinTime (2.0);

namespace
{
// Peak resident memory of the real tool analysing the one-minute file, from the kernel's account.
long peakResidentKiB (const char* tool)
{
    const auto path = oneMinuteFile().getFullPathName().toStdString();
    std::fflush (stdout); // the child must not inherit unwritten output
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (std::freopen ("/dev/null", "w", stdout) == nullptr)
            _exit (127);
        ::execl (tool, tool, path.c_str(), static_cast<char*> (nullptr));
        _exit (127);
    }
    int status = 0;
    rusage usage {};
    if (child < 0 || ::wait4 (child, &status, 0, &usage) != child || ! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        return -1;
    return usage.ru_maxrss;
}

// Heap bytes one plug-in instance's analysis takes at 48 kHz: the queue, both detectors and their
// transforms, plus the fixed-size parts (the snapshots) of the objects themselves.
std::size_t instanceAnalysisBytes()
{
    auto queue = std::make_unique<SampleQueue>();
    auto engine = std::make_unique<AnalysisEngine>();
    bytesAllocated = 0;
    countingBytes = true;
    queue->prepare (48000.0);
    engine->prepare (48000.0);
    countingBytes = false;
    return bytesAllocated + sizeof (SampleQueue) + sizeof (AnalysisEngine) + sizeof (PublishedResults);
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();

    const auto instance = instanceAnalysisBytes();
    std::printf ("plug-in instance analysis memory at 48 kHz: %.2f MB (target < 8 MB)\n", static_cast<double> (instance) / 1.0e6);
    const auto rss = peakResidentKiB (BRACKMOOR_KEY_TOOL);
    std::printf ("brackmoor-key peak resident memory on one minute of 44.1 kHz stereo: %.1f MB\n", static_cast<double> (rss) / 1024.0);
    benchmark::Shutdown();
    juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("brackmoor-bench-one-minute.wav").deleteFile();
    return 0;
}
