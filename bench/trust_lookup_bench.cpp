// What the driver stand-in pays to ask whether a process is trusted, which it asks at every file
// change of a process it does not know to be white-listed (TrustTable::ProcessStatus): a running
// program (a copy of sleep) asked about in each form the table meets, beside the opening of the
// process by its id that a look at its image path costs (OpenProcessById) as a reference.
//
//   build/bench/trust_lookup_bench
//
// The forms, as the benchmark's argument:
//   0  a status of its own that no image path could change (not trusted, no path listed): no look
//   1  a white status of its own, no path listed: the running image is looked at (RunningImageOf)
//   2  a status of its own (not trusted) while some path is listed: the running image is looked at
//   3  a white status of its own while its path is white-listed: the running image, then the
//      process opened and the file at its path compared with it
//   4  no status of its own while a path is listed: the process opened, its image path's status

#include "common/testing/ChildProcess.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"
#include "kernel/win/vardeno/sim/TrustTable.h"
#include "platform/fs/PathMapping.h"
#include "platform/process/DriverProcessId.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace Sim = Morvane::Platform::DriverSim;

struct Program {
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::TempDir folder;
    std::filesystem::path path = folder.Path() / "program";
    std::unique_ptr<Morvane::Testing::ChildProcess> child;
    std::uint64_t id = 0;

    Program()
    {
        std::filesystem::copy_file("/usr/bin/sleep", path);
        child = std::make_unique<Morvane::Testing::ChildProcess>(std::vector<std::string>{path.string(), "600"});
        id = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(child->Pid())).value();
    }
};

void ProcessStatus(benchmark::State& state)
{
    Program program;
    Sim::TrustTable trust;
    const std::wstring image = Morvane::Platform::Fs::ToWindowsPath(program.path).value();
    switch (state.range(0)) {
    case 0: trust.SetProcess(program.id, Sim::TrustStatus::kNotTrusted); break;
    case 1: trust.SetProcess(program.id, Sim::TrustStatus::kWhiteListed); break;
    case 2:
        trust.SetImage(L"Z:\\opt\\another\\program", Sim::TrustStatus::kWhiteListed);
        trust.SetProcess(program.id, Sim::TrustStatus::kNotTrusted);
        break;
    case 3:
        trust.SetImage(image, Sim::TrustStatus::kWhiteListed);
        trust.SetProcess(program.id, Sim::TrustStatus::kWhiteListed);
        break;
    default: trust.SetImage(image, Sim::TrustStatus::kWhiteListed); break;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(trust.ProcessStatus(program.id));
    }
}
BENCHMARK(ProcessStatus)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void OpenProcessById(benchmark::State& state)
{
    Program program;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Morvane::Platform::OpenProcessById(program.id));
    }
}
BENCHMARK(OpenProcessById)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
