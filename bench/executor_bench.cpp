// Throughput of the executor against a bare asio io_context, measured in the same run, as the
// service uses it:
//  - CrossThread: tasks posted from one thread while the runner, another thread, runs them;
//  - PostedThenRun: a million tasks posted, the executor stopped, then run to the end on the
//    posting thread (every task runs: a stop before the runner loses nothing).
// The last line is the ratio of the cross-thread figures; the posted-then-run ratio is printed
// before it.

#include "bench/BenchReport.h"
#include "common/async/Executor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/core/core.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr int TaskCount = 1'000'000;

// Counts on the runner only; read after the runner has been joined.
struct RanCount {
    long value = 0;
};

void CheckAllRan(benchmark::State& state, const RanCount& ran)
{
    if (ran.value != TaskCount) {
        state.SkipWithError(("only " + std::to_string(ran.value) + " tasks ran").c_str());
    }
}

void ExecutorCrossThread(benchmark::State& state)
{
    for (auto _ : state) {
        Morvane::Dravik::Async::Executor executor("bench");
        RanCount ran;
        std::thread runner([&] { executor.Run(); });
        for (int i = 0; i < TaskCount; ++i) {
            executor.Post([&ran] { ++ran.value; });
        }
        executor.Stop();
        runner.join();
        CheckAllRan(state, ran);
    }
    state.SetItemsProcessed(state.iterations() * TaskCount);
}

void BareIoContextCrossThread(benchmark::State& state)
{
    for (auto _ : state) {
        boost::asio::io_context context;
        RanCount ran;
        auto guard = boost::asio::make_work_guard(context);
        std::thread runner([&] { context.run(); });
        for (int i = 0; i < TaskCount; ++i) {
            boost::asio::post(context, [&ran] { ++ran.value; });
        }
        guard.reset();
        runner.join();
        CheckAllRan(state, ran);
    }
    state.SetItemsProcessed(state.iterations() * TaskCount);
}

void ExecutorPostedThenRun(benchmark::State& state)
{
    for (auto _ : state) {
        Morvane::Dravik::Async::Executor executor("bench");
        RanCount ran;
        for (int i = 0; i < TaskCount; ++i) {
            executor.Post([&ran] { ++ran.value; });
        }
        executor.Stop();
        executor.Run();
        CheckAllRan(state, ran);
    }
    state.SetItemsProcessed(state.iterations() * TaskCount);
}

void BareIoContextPostedThenRun(benchmark::State& state)
{
    for (auto _ : state) {
        boost::asio::io_context context;
        RanCount ran;
        for (int i = 0; i < TaskCount; ++i) {
            boost::asio::post(context, [&ran] { ++ran.value; });
        }
        context.run();
        CheckAllRan(state, ran);
    }
    state.SetItemsProcessed(state.iterations() * TaskCount);
}

BENCHMARK(ExecutorCrossThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareIoContextCrossThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ExecutorPostedThenRun)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareIoContextPostedThenRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // The executor's start and stop lines would otherwise go to the console.
    boost::log::core::get()->set_filter([](const boost::log::attribute_value_set&) { return false; });

    const auto reporter = Morvane::Bench::RunBenchmarks(argc, argv, Morvane::Bench::RecordingReporter::Keep::Runs);
    if (!reporter) {
        return 1;
    }
    Morvane::Bench::PrintTimeRatio(*reporter, "executor_posted_then_run", "ExecutorPostedThenRun",
                                   "BareIoContextPostedThenRun");
    Morvane::Bench::PrintTimeRatio(*reporter, "executor", "ExecutorCrossThread", "BareIoContextCrossThread");
    return 0;
}
