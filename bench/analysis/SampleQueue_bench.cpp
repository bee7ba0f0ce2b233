// pushBlock per stereo sample against the physical reference: a plain memcpy of the bytes that
// pushBlock writes into the queue, measured in the same run.
#include "analysis/SampleQueue.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{
void BM_pushBlock (benchmark::State& state)
{
    const auto n = static_cast<int> (state.range (0));
    SampleQueue queue;
    queue.prepare (48000.0);
    std::vector<float> left (static_cast<std::size_t> (n), 0.25f), right (static_cast<std::size_t> (n), -0.25f);
    float* channels[2] = { left.data(), right.data() };

    for (auto _ : state)
    {
        queue.pushBlock (channels, n, 2, true);
        queue.drain (queue.getCapacity(), [] (const QueueFrame&) {}); // an instant consumer keeps the queue from filling
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_sample"] = benchmark::Counter (static_cast<double> (n), benchmark::Counter::kIsIterationInvariantRate
                                                                                       | benchmark::Counter::kInvert);
}

void BM_memcpyQueueBytes (benchmark::State& state)
{
    const auto n = static_cast<std::size_t> (state.range (0));
    // Same ring size and the same bytes per sample as the queue, walking around the ring.
    std::vector<QueueFrame> ring (SampleQueue::capacityFor (48000.0));
    std::vector<QueueFrame> source (n);
    std::size_t at = 0;
    for (auto _ : state)
    {
        const auto first = std::min (n, ring.size() - at);
        std::memcpy (ring.data() + at, source.data(), first * sizeof (QueueFrame));
        std::memcpy (ring.data(), source.data() + first, (n - first) * sizeof (QueueFrame));
        at = (at + n) % ring.size();
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_sample"] = benchmark::Counter (static_cast<double> (n), benchmark::Counter::kIsIterationInvariantRate
                                                                                       | benchmark::Counter::kInvert);
}
} // namespace

BENCHMARK (BM_pushBlock)->Arg (64)->Arg (512)->Arg (4096);
BENCHMARK (BM_memcpyQueueBytes)->Arg (64)->Arg (512)->Arg (4096);

// Prints the ratio pushBlock / memcpy per block size after the runs.
int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    struct Collector : benchmark::ConsoleReporter
    {
        void ReportRuns (const std::vector<Run>& runs) override
        {
            ConsoleReporter::ReportRuns (runs);
            for (const auto& run : runs)
                perSample[run.benchmark_name()] = run.GetAdjustedCPUTime() / static_cast<double> (std::stoi (run.benchmark_name().substr (run.benchmark_name().find ('/') + 1)));
        }
        std::map<std::string, double> perSample;
    } reporter;

    benchmark::RunSpecifiedBenchmarks (&reporter);
    for (const int n : { 64, 512, 4096 })
    {
        const auto push = reporter.perSample["BM_pushBlock/" + std::to_string (n)];
        const auto copy = reporter.perSample["BM_memcpyQueueBytes/" + std::to_string (n)];
        if (push > 0 && copy > 0)
            std::printf ("block %4d: pushBlock %.3f ns/sample, memcpy %.3f ns/sample, ratio %.2f (target <= 2)\n", n, push, copy, push / copy);
    }
    benchmark::Shutdown();
    return 0;
}
