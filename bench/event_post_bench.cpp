// What a file-change notice costs the driver's thread: 4096-byte write notices through the
// backend core's wired file-write slot, posted to a "TervalisService" executor whose tasks reach
// a recording Vardeno, against a bare post of a task that takes over a copy of the same data, in
// the same run. Only the posting is timed; the queued tasks are run between batches.
// Last line: "ratio event_post: <bare time / our time>", our rate as a share of the bare one.

#include "bench/BenchReport.h"
#include "common/async/Executor.h"
#include "service/windows/testing/BackendCoreRig.h"

#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/core/core.hpp>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

namespace Core = Morvane::Dravik::Tervalis::Windows;
using Morvane::Dravik::Async::Executor;
using Morvane::Dravik::Tervalis::Protection::FileEventData;
using Morvane::Dravik::Tervalis::FileIOContextFlags;

constexpr int BatchSize = 1000;
constexpr std::size_t DataSize = 4096;

void Drain(Executor& executor)
{
    while (executor.try_executing_one()) {
    }
}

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
    for (auto _ : state) {
        for (int i = 0; i < BatchSize; ++i) {
            rig.files->fileWriteHandler(path, process, previous, 0, data, 4096 * std::uint64_t(i), false, context);
        }
        state.PauseTiming();
        Drain(service);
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
    for (auto _ : state) {
        for (int i = 0; i < BatchSize; ++i) {
            service.Post([&received, bytes = std::string(data.begin(), data.end())]() mutable {
                std::string taken = std::move(bytes);
                received += taken.size();
            });
        }
        state.PauseTiming();
        Drain(service);
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(received);
    state.SetItemsProcessed(state.iterations() * BatchSize);
}

BENCHMARK(CoreFileWriteNotices)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BarePosts)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv)
{
    // The executors' start and stop lines would otherwise go to the console.
    boost::log::core::get()->set_filter([](const boost::log::attribute_value_set&) { return false; });

    if (!Morvane::Bench::InitializeBenchmarks(argc, argv)) {
        return 1;
    }
    Morvane::Bench::RecordingReporter reporter(Morvane::Bench::RecordingReporter::Keep::Medians);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ours = reporter.Time("CoreFileWriteNotices");
    const auto reference = reporter.Time("BarePosts");
    if (!ours || !reference || *ours <= 0) {
        return 0;
    }
    Morvane::Bench::PrintRatio("event_post", *reference / *ours);
    return 0;
}
