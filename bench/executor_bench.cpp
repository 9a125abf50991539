// Throughput of the executor against a bare asio io_context: a million empty tasks posted
// and then run on the posting thread, measured in the same run.

#include "common/async/Executor.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/core/core.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr int TaskCount = 1'000'000;

void ExecutorTasks(benchmark::State& state)
{
    for (auto _ : state) {
        Morvane::Dravik::Async::Executor executor("bench");
        for (int i = 0; i < TaskCount; ++i) {
            executor.Post([] {});
        }
        executor.Stop();
        executor.Run();
    }
    state.SetItemsProcessed(state.iterations() * TaskCount);
}

void BareIoContextTasks(benchmark::State& state)
{
    for (auto _ : state) {
        boost::asio::io_context context;
        for (int i = 0; i < TaskCount; ++i) {
            boost::asio::post(context, [] {});
        }
        context.run();
    }
    state.SetItemsProcessed(state.iterations() * TaskCount);
}

BENCHMARK(ExecutorTasks)->Unit(benchmark::kMillisecond);
BENCHMARK(BareIoContextTasks)->Unit(benchmark::kMillisecond);

// Prints as usual and keeps the time of one iteration of each benchmark.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }

    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv)
{
    // The executor's start and stop lines would otherwise go to the console.
    boost::log::core::get()->set_filter([](const boost::log::attribute_value_set&) { return false; });

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ours = reporter.seconds.find("ExecutorTasks");
    const auto reference = reporter.seconds.find("BareIoContextTasks");
    if (ours == reporter.seconds.end() || reference == reporter.seconds.end() || ours->second <= 0) {
        return 0;
    }
    std::printf("ratio executor: %.3f\n", reference->second / ours->second);
    return 0;
}
