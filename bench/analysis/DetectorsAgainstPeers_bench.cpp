// Our detectors beside the open-source peers that do one of their jobs, timed on the same audio in
// the same run: one minute of 44.1 kHz stereo music (chords, bass and drums), the peers given its
// mono mix. Each benchmark analyses the whole minute from a fresh start; the counter realtime_x is
// audio seconds per CPU second. After the runs a summary prints, for each job, our CPU time, each
// peer's and the ratio (ours / peer's: below 1 means we are faster). On a busy machine run it with
// repetitions, e.g. --benchmark_repetitions=5, and the summary compares the fastest repetitions.
//
//   key    our KeyAnalyser        qm-dsp's GetKeyMode
//   tempo  our TempoDetector      qm-dsp's detection function and TempoTrackV2; aubio_tempo
//   both   our AnalysisEngine     qm-dsp's key detector and tempo tracker together
//
// A peer that was not installed at build time (libqm-dsp-dev, libaubio-dev) is left out with a
// message.
//
// --fft-form=baseline|avx2|avx512 makes our transforms run that form instead of the one timed
// fastest on this processor: our figures as they would be where that form wins.

#include "../support/Music.h"
#include "../support/CpuTimes.h"
#include "analysis/AnalysisEngine.h"
#include "analysis/KeyAnalyser.h"
#include "analysis/SpectralFrames.h"
#include "analysis/TempoDetector.h"

#include "Peers.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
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

const std::vector<float>& oneMinuteMono()
{
    static const std::vector<float> mono = [] {
        const auto& audio = oneMinute();
        std::vector<float> m (audio.frames());
        for (std::size_t i = 0; i < m.size(); ++i)
            m[i] = 0.5f * (audio.left[i] + audio.right[i]);
        return m;
    }();
    return mono;
}

void ourKey (benchmark::State& state)
{
    const auto& audio = oneMinute();
    KeyAnalyser key;
    key.prepare (rate);
    for (auto _ : state)
    {
        key.reset();
        for (std::size_t i = 0; i < audio.frames();)
        {
            const auto n = std::min (audio.frames() - i, key.samplesToNextStep());
            key.pushBlock (audio.left.data() + i, audio.right.data() + i, n, i);
            i += n;
        }
        benchmark::DoNotOptimize (key.getSnapshot());
    }
    bench::realTimeFactor (state, seconds);
}

void ourTempo (benchmark::State& state)
{
    const auto& audio = oneMinute();
    TempoDetector tempo;
    tempo.prepare (rate);
    for (auto _ : state)
    {
        tempo.reset();
        for (std::size_t i = 0; i < audio.frames();)
        {
            const auto n = std::min (audio.frames() - i, tempo.samplesToNextFrame());
            tempo.pushBlock (audio.left.data() + i, audio.right.data() + i, n);
            i += n;
        }
        benchmark::DoNotOptimize (tempo.getTempo());
    }
    bench::realTimeFactor (state, seconds);
}

void ourBoth (benchmark::State& state)
{
    const auto& audio = oneMinute();
    AnalysisEngine engine;
    engine.prepare (rate);
    for (auto _ : state)
    {
        engine.reset();
        int steps = 0;
        engine.feedBlock (audio.left.data(), audio.right.data(), audio.frames(), 0, [&] { ++steps; });
        benchmark::DoNotOptimize (steps);
        benchmark::DoNotOptimize (engine.snapshot());
    }
    bench::realTimeFactor (state, seconds);
}

#if BRACKMOOR_BENCH_HAVE_QMDSP
void qmDspKey (benchmark::State& state)
{
    const auto& mono = oneMinuteMono();
    for (auto _ : state)
        benchmark::DoNotOptimize (peers::qmDspKey (mono, rate, peers::QmKeyReading::atEnd));
    bench::realTimeFactor (state, seconds);
}

void qmDspTempo (benchmark::State& state)
{
    const auto& mono = oneMinuteMono();
    for (auto _ : state)
        benchmark::DoNotOptimize (peers::qmDspTempo (mono, rate));
    bench::realTimeFactor (state, seconds);
}
#endif

#if BRACKMOOR_BENCH_HAVE_AUBIO
void aubioTempo (benchmark::State& state)
{
    const auto& mono = oneMinuteMono();
    for (auto _ : state)
        benchmark::DoNotOptimize (peers::aubioTempo (mono, rate));
    bench::realTimeFactor (state, seconds);
}
#endif

// One summary line: our run's CPU time against a peer's.
void compare (const bench::CpuTimes& times, const char* job, const char* ours, const char* peerName, double peerSeconds)
{
    const double ourSeconds = times.seconds (ours);
    if (ourSeconds <= 0.0 || peerSeconds <= 0.0)
        return;
    std::printf ("  %-6s ours %7.1f ms (%5.0fx real time), %-28s %7.1f ms (%5.0fx), ratio %.2f\n", job,
                 ourSeconds * 1e3, seconds / ourSeconds, peerName, peerSeconds * 1e3, seconds / peerSeconds,
                 ourSeconds / peerSeconds);
}
} // namespace

BENCHMARK (ourKey)->Unit (benchmark::kMillisecond)->ComputeStatistics ("min", bench::fastestOf);
BENCHMARK (ourTempo)->Unit (benchmark::kMillisecond)->ComputeStatistics ("min", bench::fastestOf);
BENCHMARK (ourBoth)->Unit (benchmark::kMillisecond)->ComputeStatistics ("min", bench::fastestOf);
#if BRACKMOOR_BENCH_HAVE_QMDSP
BENCHMARK (qmDspKey)->Unit (benchmark::kMillisecond)->ComputeStatistics ("min", bench::fastestOf);
BENCHMARK (qmDspTempo)->Unit (benchmark::kMillisecond)->ComputeStatistics ("min", bench::fastestOf);
#endif
#if BRACKMOOR_BENCH_HAVE_AUBIO
BENCHMARK (aubioTempo)->Unit (benchmark::kMillisecond)->ComputeStatistics ("min", bench::fastestOf);
#endif

// Takes --fft-form=NAME out of the arguments and forces that form; returns the form's name, or
// nullptr when none was asked for. An unknown name ends the program.
const char* forceFftForm (int& argc, char** argv)
{
    const std::string_view prefix = "--fft-form=";
    const char* forced = nullptr;
    int kept = 1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        if (! arg.starts_with (prefix))
        {
            argv[kept++] = argv[i];
            continue;
        }
        const std::string_view name = arg.substr (prefix.size());
        const std::pair<std::string_view, RadixFourKernel::PassForm> forms[] {
            { "baseline", RadixFourKernel::PassForm::baseline },
            { "avx2", RadixFourKernel::PassForm::avx2 },
            { "avx512", RadixFourKernel::PassForm::avx512 },
        };
        const auto* form = std::find_if (std::begin (forms), std::end (forms), [&] (const auto& f) { return f.first == name; });
        if (form == std::end (forms))
        {
            std::fprintf (stderr, "--fft-form takes baseline, avx2 or avx512\n");
            std::exit (2);
        }
        RadixFourKernel::useFormForEverySize (form->second);
        RadixFourKernel probe;
        probe.usePassForm (form->second);
        forced = RadixFourKernel::nameOf (probe.passForm());
    }
    argc = kept;
    return forced;
}

int main (int argc, char** argv)
{
    const char* forcedForm = forceFftForm (argc, argv);
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
#if ! BRACKMOOR_BENCH_HAVE_QMDSP
    std::printf ("qm-dsp was not found at build time (Debian: libqm-dsp-dev): its key detector and tempo tracker are left out\n");
#endif
#if ! BRACKMOOR_BENCH_HAVE_AUBIO
    std::printf ("aubio was not found at build time (Debian: libaubio-dev): its tempo tracker is left out\n");
#endif

    bench::CpuTimes times;
    benchmark::RunSpecifiedBenchmarks (&times);

    std::printf ("\nOne minute of 44.1 kHz stereo music, CPU time, ours against the open alternative (ratio = ours / peer's):\n");
    if (forcedForm != nullptr)
        std::printf ("  (our transforms forced to their %s form)\n", forcedForm);
    compare (times, "key", "ourKey", "qm-dsp GetKeyMode", times.seconds ("qmDspKey"));
    compare (times, "tempo", "ourTempo", "qm-dsp TempoTrackV2", times.seconds ("qmDspTempo"));
    compare (times, "tempo", "ourTempo", "aubio_tempo", times.seconds ("aubioTempo"));
    const double qmBoth = times.seconds ("qmDspKey") > 0.0 && times.seconds ("qmDspTempo") > 0.0
                              ? times.seconds ("qmDspKey") + times.seconds ("qmDspTempo")
                              : 0.0;
    compare (times, "both", "ourBoth", "qm-dsp key + tempo", qmBoth);
    benchmark::Shutdown();
    return 0;
}
