#pragma once

// What the benchmark programs share: reading the command line, keeping the time of each
// benchmark while printing as usual, and the last line, "ratio <topic>: <ours/reference>".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// The smallest, middle and largest of a set of ratios.
struct RatioSpread {
    double min = 0;
    double median = 0;
    double max = 0;
};

// The spread of the ratios reference time / our time over the pairs of runs named; nothing when
// a time of a pair is missing or ours is not positive.
inline std::optional<RatioSpread> TimeRatioSpread(const RecordingReporter& reporter,
                                                  const std::vector<std::pair<std::string, std::string>>& oursAndReference)
{
    std::vector<double> ratios;
    for (const auto& [ours, reference] : oursAndReference) {
        const auto oursTime = reporter.Time(ours);
        const auto referenceTime = reporter.Time(reference);
        if (!oursTime || !referenceTime || *oursTime <= 0) {
            return std::nullopt;
        }
        ratios.push_back(*referenceTime / *oursTime);
    }
    if (ratios.empty()) {
        return std::nullopt;
    }
    std::sort(ratios.begin(), ratios.end());
    return RatioSpread{ratios.front(), ratios[ratios.size() / 2], ratios.back()};
}

// Our benchmark and its reference measured in rounds, each round one run of both, one right after
// the other (ours first in odd rounds, the reference first in even ones): whatever else the
// machine does at the time hits both alike, and the ratio is taken within each round. A benchmark
// that compares us with a reference on a shared machine registers its pair this way.
//
//   Morvane::Bench::Rounds rounds("verdict", 9, {"ManagerImageVerdict", &Ours}, {"BareLoop", &Bare},
//                                 [](benchmark::internal::Benchmark* run) { run->Unit(benchmark::kMicrosecond); });
//   const auto reporter = Morvane::Bench::RunBenchmarks(argc, argv, Morvane::Bench::RecordingReporter::Keep::Runs);
//   rounds.PrintRatio(*reporter);   // "ratio verdict over 9 rounds: min ..., median ..., max ..." and "ratio verdict: <median>"
class Rounds {
public:
    using Function = void (*)(benchmark::State&);
    struct Named {
        std::string name;
        Function function;
    };

    Rounds(std::string topic, int count, Named ours, Named reference,
           const std::function<void(benchmark::internal::Benchmark*)>& configure)
        : topic_(std::move(topic)), count_(count), ours_(std::move(ours)), reference_(std::move(reference))
    {
        for (int round = 1; round <= count_; ++round) {
            const bool oursFirst = round % 2 == 1;
            for (const Named* run : oursFirst ? std::vector<const Named*>{&ours_, &reference_}
                                              : std::vector<const Named*>{&reference_, &ours_}) {
                configure(benchmark::RegisterBenchmark(RunName(run->name, round).c_str(), run->function));
            }
        }
    }

    static std::string RunName(const std::string& name, int round) { return name + "/round:" + std::to_string(round); }

    // The ratio in each round, reference time over ours.
    std::optional<RatioSpread> Spread(const RecordingReporter& reporter) const
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int round = 1; round <= count_; ++round) {
            pairs.emplace_back(RunName(ours_.name, round), RunName(reference_.name, round));
        }
        return TimeRatioSpread(reporter, pairs);
    }

    // The spread line, then the last line with the median; false (and only a note) when a run is
    // missing.
    bool PrintRatio(const RecordingReporter& reporter) const
    {
        const auto spread = Spread(reporter);
        if (!spread) {
            std::printf("%s: a run is missing, no ratio\n", topic_.c_str());
            return false;
        }
        std::printf("ratio %s over %d rounds: min %.3f, median %.3f, max %.3f\n", topic_.c_str(), count_, spread->min,
                    spread->median, spread->max);
        Morvane::Bench::PrintRatio(topic_.c_str(), spread->median);
        return true;
    }

private:
    std::string topic_;
    int count_;
    Named ours_;
    Named reference_;
};

}  // namespace Morvane::Bench
