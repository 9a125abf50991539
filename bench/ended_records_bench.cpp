// The driver stand-in's memory for the records of ended processes' changed files, against their
// bound (SnapshotRoom::kEndedRecordsKept records and kEndedRecordMemoryKept bytes per session):
// 20,000 processes each record one changed file, made as the stand-in makes them (the path in
// every form a record keeps, its folded key in the session's index of paths, no copy) and end,
// with paths of some 60 and some 4,000 characters. The counters are the heap in use (allocated and
// not freed) after them, less before ("heap MB"), the records kept, and the memory the bound
// counts ("counted MB"); the heap should stay near the counted memory, and within the bound,
// whatever the paths' length.
//
//   build/bench/ended_records_bench

#include "common/testing/ScopedMachineRoot.h"
#include "kernel/win/vardeno/sim/DrivePath.h"
#include "kernel/win/vardeno/sim/DriverSession.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace Sim = Morvane::Platform::DriverSim;

double HeapInUseMegabytes()
{
    const struct mallinfo2 heap = ::mallinfo2();
    return static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
}

void EndedProcesses(benchmark::State& state)
{
    const auto pathCharacters = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t kProcesses = 20000;
    for (auto _ : state) {
        Morvane::Testing::ScopedMachineRoot root;
        std::filesystem::create_directories(root.Path() / "drives" / "C");
        std::wstring folder = L"C:\\Data";
        while (folder.size() + 20 < pathCharacters) {
            folder += L"\\" + std::wstring(std::min<std::size_t>(200, pathCharacters - folder.size() - 20), L'd');
        }
        const double before = HeapInUseMegabytes();
        auto session = std::make_unique<Sim::DriverSession>(Sim::SessionId{}, Sim::SessionParametersRecord{},
                                                            L"C:\\snapshots", root.Path() / "snapshots",
                                                            Sim::SnapshotLimits{});
        for (std::size_t i = 0; i < kProcesses; ++i) {
            const auto file = Sim::ResolveDrivePath(folder + L"\\file" + std::to_wstring(i) + L".txt");
            if (!file) {
                state.SkipWithError("the path is on no drive");
                return;
            }
            const Sim::Actor actor = Sim::Actor::Process((std::uint64_t{7} << 32) | (1000 + i));
            auto& files = session->modifiedFiles[actor];
            files.push_back(Sim::ModifiedFileRecord{file->dosPath, file->volumeName, file->pathOnVolume,
                                                    Sim::Snapshot{}});
            session->modifiedPaths[actor].insert(Sim::RecordKey(file->dosPath));
            Sim::SnapshotRoom::Kept(*session, actor, files.back());
            Sim::SnapshotRoom::ProcessEnded(*session, actor.id);
        }
        state.counters["heap MB"] = HeapInUseMegabytes() - before;
        state.counters["records"] = static_cast<double>(session->room.EndedRecords());
        state.counters["counted MB"] = static_cast<double>(session->room.EndedRecordMemory()) / (1024.0 * 1024.0);
        state.counters["bound MB"] = static_cast<double>(Sim::SnapshotRoom::kEndedRecordMemoryKept) / (1024.0 * 1024.0);
    }
}
BENCHMARK(EndedProcesses)->Arg(60)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
