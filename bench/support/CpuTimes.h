#pragma once

// A benchmark reporter that prints to the console as usual and keeps each run's CPU time, so that
// a program can print a summary after its runs: ours against a peer's, and the ratio. With
// repetitions and a "min" statistic (see fastestOf) the fastest repetition is kept, the steadiest
// figure on a busy machine; otherwise the single run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace bench
{
class CpuTimes : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
        {
            if (run.error_occurred)
                continue;
            const std::string name = run.run_name.args.empty() ? run.run_name.function_name
                                                               : run.run_name.function_name + "/" + run.run_name.args;
            const double seconds = run.GetAdjustedCPUTime() * secondsPer (run.time_unit);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min")
                fastest[name] = seconds;
            else if (run.run_type == Run::RT_Iteration && ! fastest.contains (name))
                single[name] = seconds;
        }
    }

    // CPU seconds per iteration of the named run ("function" or "function/args"), or 0 when it
    // did not run.
    double seconds (const std::string& name) const
    {
        if (const auto found = fastest.find (name); found != fastest.end())
            return found->second;
        if (const auto found = single.find (name); found != single.end())
            return found->second;
        return 0.0;
    }

private:
    static double secondsPer (benchmark::TimeUnit unit)
    {
        switch (unit)
        {
            case benchmark::kNanosecond: return 1e-9;
            case benchmark::kMicrosecond: return 1e-6;
            case benchmark::kMillisecond: return 1e-3;
            case benchmark::kSecond: return 1.0;
        }
        return 1e-9;
    }

    std::map<std::string, double> fastest, single;
};

// The "min" statistic for ComputeStatistics.
inline double fastestOf (const std::vector<double>& values)
{
    return *std::min_element (values.begin(), values.end());
}
} // namespace bench
