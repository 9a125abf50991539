// What a file-change notice costs the driver's thread while the service runs: 4096-byte write
// notices through the backend core's wired file-write slot, posted from the measuring thread (as
// the driver's thread posts them) to a "TervalisService" executor that runs on a thread of its
// own beside it, its tasks reaching a recording Vardeno; against a bare post, to an executor run
// the same way, of a task that takes over a copy of the same data. Only the posting is timed.
// After each batch of 1,000 notices (4 MiB of contents) the measuring thread waits, untimed,
// until the executor has run the batch, so that every batch starts with an empty queue and stays
// well inside the 32 MiB budget of queued contents: no notice waits for room.
//
// Both are measured in nine rounds, one run of each right after the other (BenchReport.h,
// Rounds). Last line: "ratio event_post: <bare time / our time>" of the median round, our rate as
// a share of the bare one.

#include "bench/BenchReport.h"
#include "common/async/Executor.h"
#include "service/windows/testing/BackendCoreRig.h"

#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/core/core.hpp>

#include <benchmark/benchmark.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace Core = Morvane::Dravik::Tervalis::Windows;
using Morvane::Dravik::Async::Executor;
using Morvane::Dravik::Tervalis::Protection::FileEventData;
using Morvane::Dravik::Tervalis::FileIOContextFlags;

constexpr int BatchSize = 1000;
constexpr std::size_t DataSize = 4096;

// The executor's runner, a thread of its own, for the life of the object.
class RunnerThread {
public:
    explicit RunnerThread(Executor& executor) : executor_(executor), thread_([this] { executor_.Run(); }) {}
    ~RunnerThread()
    {
        executor_.Stop();
        thread_.join();
    }
    RunnerThread(const RunnerThread&) = delete;
    RunnerThread& operator=(const RunnerThread&) = delete;

    // Returns once the runner has run every task posted before.
    void WaitUntilRun()
    {
        std::promise<void> done;
        executor_.Post([&done] { done.set_value(); });
        done.get_future().wait();
    }

private:
    Executor& executor_;
    std::thread thread_;
};

void CoreFileWriteNotices(benchmark::State& state)
{
    Executor service("TervalisService");
    Core::Testing::CoreRig rig;
    rig.Build(true, &service);
    rig.vardeno->sharedLog = nullptr;
    const auto process = Core::Testing::Process(7);
    const FileEventData data(DataSize, 0x5A);
    const FileEventData previous;
    const FileIOContextFlags context;
    const std::wstring path = L"C:\\Data\\report.docx";
    RunnerThread runner(service);
    for (auto _ : state) {
        for (int i = 0; i < BatchSize; ++i) {
            rig.files->fileWriteHandler(path, process, previous, 0, data, 4096 * std::uint64_t(i), false, context);
        }
        state.PauseTiming();
        runner.WaitUntilRun();
        rig.vardeno->ClearCalls();
        rig.lists->ClearCalls();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * BatchSize);
}

void BarePosts(benchmark::State& state)
{
    Executor service("TervalisService");
    const FileEventData data(DataSize, 0x5A);
    std::size_t received = 0;
    RunnerThread runner(service);
    for (auto _ : state) {
        for (int i = 0; i < BatchSize; ++i) {
            service.Post([&received, bytes = std::string(data.begin(), data.end())]() mutable {
                std::string taken = std::move(bytes);
                received += taken.size();
            });
        }
        state.PauseTiming();
        runner.WaitUntilRun();
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(received);
    state.SetItemsProcessed(state.iterations() * BatchSize);
}

}  // namespace

int main(int argc, char** argv)
{
    // The executors' start and stop lines would otherwise go to the console.
    boost::log::core::get()->set_filter([](const boost::log::attribute_value_set&) { return false; });

    const Morvane::Bench::Rounds rounds("event_post", 9, {"CoreFileWriteNotices", &CoreFileWriteNotices},
                                        {"BarePosts", &BarePosts}, [](benchmark::internal::Benchmark* run) {
                                            run->Unit(benchmark::kMicrosecond)->UseRealTime();
                                        });
    const auto reporter = Morvane::Bench::RunBenchmarks(argc, argv, Morvane::Bench::RecordingReporter::Keep::Runs);
    if (!reporter) {
        return 1;
    }
    return rounds.PrintRatio(*reporter) ? 0 : 1;
}
