#pragma once

// What the benchmark programs share: reading the command line, keeping the time of each
// benchmark while printing as usual, and the last line, "ratio <topic>: <ours/reference>".

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Bench {

// Initialises Google Benchmark; false when the command line holds arguments it does not know.
inline bool InitializeBenchmarks(int& argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

// Prints as usual and keeps the real time of each benchmark, by "<function>" or
// "<function>/<args>": of its one run, or of the median of its repetitions.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    enum class Keep { Runs, Medians };
    explicit RecordingReporter(Keep keep) : keep_(keep) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const bool kept = keep_ == Keep::Runs ? run.run_type == Run::RT_Iteration
                                                  : run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (kept && !run.error_occurred) {
                const std::string& args = run.run_name.args;
                seconds_[run.run_name.function_name + (args.empty() ? "" : "/" + args)] = run.GetAdjustedRealTime();
            }
        }
    }

    std::optional<double> Time(const std::string& name) const
    {
        const auto found = seconds_.find(name);
        return found == seconds_.end() ? std::nullopt : std::optional<double>(found->second);
    }

private:
    Keep keep_;
    std::map<std::string, double> seconds_;
};

inline void PrintRatio(const char* topic, double ratio)
{
    std::printf("ratio %s: %.3f\n", topic, ratio);
}

}  // namespace Morvane::Bench
