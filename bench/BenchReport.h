#pragma once

// What the benchmark programs share: reading the command line, keeping the time of each
// benchmark while printing as usual, and the last line, "ratio <topic>: <ours/reference>".

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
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

// Initialises Google Benchmark and runs what the command line selects, printing as usual; the
// returned reporter holds the kept times. Nothing is run, and null returned, when the command line
// holds arguments Google Benchmark does not know.
inline std::unique_ptr<RecordingReporter> RunBenchmarks(int& argc, char** argv, RecordingReporter::Keep keep)
{
    if (!InitializeBenchmarks(argc, argv)) {
        return nullptr;
    }
    auto reporter = std::make_unique<RecordingReporter>(keep);
    benchmark::RunSpecifiedBenchmarks(reporter.get());
    benchmark::Shutdown();
    return reporter;
}

// "ratio <topic>: <reference time / our time>"; nothing when a time is missing or ours is not positive.
inline void PrintTimeRatio(const RecordingReporter& reporter, const char* topic, const std::string& ours,
                           const std::string& reference)
{
    const auto oursTime = reporter.Time(ours);
    const auto referenceTime = reporter.Time(reference);
    if (!oursTime || !referenceTime || *oursTime <= 0) {
        return;
    }
    PrintRatio(topic, *referenceTime / *oursTime);
}

}  // namespace Morvane::Bench
