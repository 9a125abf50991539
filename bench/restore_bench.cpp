// Restoring changed files: 200 files of 1 MiB changed by a process through the driver stand-in
// and restored by the file restoration, against cp copying the same files in the same run. The
// process is admitted (its files listed) when it is found suspicious, before the timing; the
// restore is timed: the request with its listing for the link sweep, the driver's restore from
// its snapshots over the real driver API library, and the per-file results. The ratio is our
// throughput over cp's (cp's time over ours), taken in each of five rounds, one run of each right
// after the other (BenchReport.h, Rounds), so that a busy machine slows both alike.
//
// Both work in one folder: $MORVANE_BENCH_DIR, else /dev/shm, else /tmp. The stand-in syncs
// every file it restores (and every snapshot it takes) and cp syncs nothing, so on a disk the
// comparison measures the disk's sync latency; in memory it measures the work of the restore.
// The restore's log lines go to a file in the machine root, as the service writes them, not to
// a console: a pipe to a busy shell would block the restore on the shell's turn to read it.

#include "bench/BenchReport.h"
#include "bench/DriverLibraryRoot.h"

#include "common/async/testing/ManualExecutor.h"
#include "common/logging/LoggingManager.h"
#include "common/time/testing/ManualClock.h"
#include "metrics/testing/RecordingAnalyticsCollector.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "kernel/win/vardeno/sim/DriverStandIn.h"
#include "platform/dynlib/DelayLoad.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/TextConversion.h"
#include "protection/driver/VardenoAPI.h"
#include "protection/session/Session.h"
#include "restoration/restore/FileRestoration.h"
#include "service/windows/DriverApiLoading.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace Sim = Morvane::Platform::DriverSim;
namespace Tervalis = Morvane::Dravik::Tervalis;
namespace Protection = Morvane::Dravik::Tervalis::Protection;

constexpr int kFiles = 200;
constexpr std::size_t kFileSize = 1 << 20;
constexpr int kRounds = 5;

// A machine root of its own for the run, with the files on drive C: and the driver API library
// registered where the service's delay-load hooks look for it.
class BenchMachine {
public:
    BenchMachine()
    {
        root_ = Morvane::Bench::MakeDriverLibraryRoot("restore", VARDENO_DRIVER_API_LIBRARY);
        fs::create_directories(root_ / "drives" / "C" / "Data");
        fs::create_directories(root_ / "copy");
        logging_.AddSink(logging_.AddFileSink(root_ / "logs", "restore_bench_%N.log", 64 * 1024 * 1024, false, 2));

        const std::string original(kFileSize, 'o');
        for (int i = 0; i < kFiles; ++i) {
            files_.push_back(L"C:\\Data\\file" + std::to_wstring(i) + L".txt");
            std::ofstream(*Morvane::Platform::Fs::ToNativePath(files_.back()), std::ios::binary) << original;
        }
    }
    ~BenchMachine()
    {
        std::error_code error;
        fs::remove_all(root_, error);
    }

    const fs::path& Root() const { return root_; }
    const std::vector<std::wstring>& Files() const { return files_; }

private:
    fs::path root_;
    Morvane::Dravik::Logging::LoggingManager logging_;
    std::vector<std::wstring> files_;
};

BenchMachine& Machine()
{
    static BenchMachine machine;
    return machine;
}

// The monitor's part: each restoration notification goes to the file restoration.
Tervalis::Windows::FileRestoration* restorationTarget = nullptr;
std::uint64_t changerId = 0;

void OnFileRestore(const char16_t* path, const char16_t* restoredPath, std::uint64_t processId, std::uint32_t result)
{
    if (restorationTarget != nullptr && processId == changerId) {
        Tervalis::ProcessInfo process;
        process.internalId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::InternalTag>(processId);
        restorationTarget->restorationHandler(Morvane::Platform::Text::Utf16ToWide(path),
                                              Morvane::Platform::Text::Utf16ToWide(restoredPath), process, result == 0);
    }
}

void RestoreThroughTheDriver(benchmark::State& state)
{
    BenchMachine& machine = Machine();
    Sim::DriverStandIn driver;
    if (driver.Start() != 0) {
        state.SkipWithError("the driver stand-in could not start");
        return;
    }
    {
        Morvane::Platform::DynLib::DelayLoadedLibrary library{std::string(Tervalis::DriverApiLibraryName)};
        auto api = std::make_shared<Protection::Windows::VardenoAPI>(library);
        auto session = std::make_shared<Protection::Windows::Session>(api);
        VardenoSessionParameters parameters;
        std::memset(&parameters, 0, sizeof parameters);
        std::memcpy(parameters.storageVolume, u"C:\\", 8);
        parameters.storageSize = 4096;
        parameters.maxFiles = 10000;
        parameters.maxFileSize = 16;
        parameters.onFileRestore = OnFileRestore;
        session->SetSessionParameters(parameters);
        session->SetRecoveredFilesFolder(L"C:\\ProgramData\\Recovered");
        session->SetFileProtectionEnabled(true);
        const std::uint32_t maskType = 0;  // include
        if (!session->StartSession() ||
            api->VardenoAddFileMask(session->GetSessionId(), L"*.txt", maskType, VardenoFileRange{0, 0}) != 0) {
            state.SkipWithError("no driver session");
            driver.Stop();
            return;
        }

        Morvane::Dravik::Async::Testing::ManualExecutor executor;
        Morvane::Dravik::Common::Testing::ManualClock clock;
        Tervalis::Metrics::Testing::RecordingAnalyticsCollector analytics;
        Tervalis::Metrics::Testing::RecordingStatisticsCollector statistics;
        Tervalis::Windows::FileRestoration restoration(executor, session, api, analytics, statistics, clock);
        restoration.restorationHandler = [&](const std::wstring& source, const std::wstring& target,
                                             const Tervalis::ProcessInfo& process, bool success) {
            restoration.OnFileRestored(source, target, process, success);
        };
        restorationTarget = &restoration;

        const std::string cipher(kFileSize, 'c');
        const auto bytes = std::as_bytes(std::span(cipher.data(), cipher.size()));
        std::uint64_t actor = 100000;
        for (auto _ : state) {
            state.PauseTiming();
            Tervalis::ProcessInfo process;
            process.internalId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::InternalTag>(++actor);
            changerId = actor;
            for (const auto& file : machine.Files()) {
                if (driver.Filter().WriteFile(Sim::Actor::Process(actor), file, 0, bytes).status != 0) {
                    state.SkipWithError("a change failed");
                }
            }
            // Admitted when it was found suspicious; the restore comes later.
            restoration.AddRestorationProcess(process, {});
            state.ResumeTiming();

            restoration.RestoreFiles(process, true, {});
            executor.RunPending();

            state.PauseTiming();
            const auto restored = restoration.GetRestoreState(process);
            if (!restored || *restored != Tervalis::RestoreState::RestoredSuccessfully) {
                state.SkipWithError("the files were not restored");
            }
            restoration.CleanupSnapshots(process);
            restoration.RemoveRestorationProcess(process);
            state.ResumeTiming();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileSize);
        restorationTarget = nullptr;
        session->StopSession();
        session->DeleteSession();
    }
    driver.Stop();
}

// cp of the same 200 files into another folder of the same file system, over the copies of the
// run before, as the restore writes over the changed files.
void CopyWithCp(benchmark::State& state)
{
    BenchMachine& machine = Machine();
    const fs::path target = machine.Root() / "copy";
    std::vector<std::string> arguments{"cp", "-f"};
    for (const auto& file : machine.Files()) {
        arguments.push_back(Morvane::Platform::Fs::ToNativePath(file)->string());
    }
    arguments.push_back(target.string());
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileSize);
}

}  // namespace

int main(int argc, char** argv)
{
    const Morvane::Bench::Rounds rounds("restore", kRounds, {"RestoreThroughTheDriver", &RestoreThroughTheDriver},
                                        {"CopyWithCp", &CopyWithCp}, [](benchmark::internal::Benchmark* run) {
                                            run->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
                                        });
    const auto reporter = Morvane::Bench::RunBenchmarks(argc, argv, Morvane::Bench::RecordingReporter::Keep::Runs);
    if (!reporter) {
        return 1;
    }
    const double megabytes = kFiles * kFileSize / 1048576.0;
    for (int round = 1; round <= kRounds; ++round) {
        const auto ours = reporter->Time(Morvane::Bench::Rounds::RunName("RestoreThroughTheDriver", round));
        const auto cp = reporter->Time(Morvane::Bench::Rounds::RunName("CopyWithCp", round));
        if (ours && cp && *ours > 0 && *cp > 0) {
            std::printf("round %d: restore %.0f MiB/s, cp %.0f MiB/s\n", round, megabytes * 1000 / *ours,
                        megabytes * 1000 / *cp);
        }
    }
    rounds.PrintRatio(*reporter);
    return 0;
}
