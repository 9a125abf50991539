// Throughput of the executor against a bare asio io_context: a million empty tasks posted
// and then run on the posting thread, measured in the same run.

#include "bench/BenchReport.h"
#include "common/async/Executor.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/core/core.hpp>

#include <benchmark/benchmark.h>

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

}  // namespace

int main(int argc, char** argv)
{
    // The executor's start and stop lines would otherwise go to the console.
    boost::log::core::get()->set_filter([](const boost::log::attribute_value_set&) { return false; });

    const auto reporter = Morvane::Bench::RunBenchmarks(argc, argv, Morvane::Bench::RecordingReporter::Keep::Runs);
    if (!reporter) {
        return 1;
    }
    Morvane::Bench::PrintTimeRatio(*reporter, "executor", "ExecutorTasks", "BareIoContextTasks");
    return 0;
}
