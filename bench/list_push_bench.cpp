// Pushing a user list to the driver: the file monitor's exclusion list of N folder masks (one
// AddFileMask request each) and the process monitor's image trust-status list of N image paths
// (one SetImageFileTrustStatus each), over the real driver API library and the driver stand-in
// served in this process, both through their sockets as in the running system. Each iteration
// sends the list and then withdraws it again (the exclusions removed, the statuses set back), so
// the stand-in holds the same before each one; the counters give the items sent per second,
// both ways counted.
//
// The library writes its trace file as in the service (a line per request) into the machine
// root: $MORVANE_BENCH_DIR, else /dev/shm, else /tmp.

#include "bench/DriverLibraryRoot.h"
#include "common/async/testing/ManualExecutor.h"
#include "common/logging/LoggingManager.h"
#include "kernel/win/vardeno/sim/DriverStandIn.h"
#include "platform/dynlib/DelayLoad.h"
#include "protection/driver/VardenoAPI.h"
#include "protection/filemonitor/windows/FileMonitor.h"
#include "protection/processmonitor/windows/ProcessMonitor.h"
#include "protection/session/Session.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingVendorInfoCollection.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "service/windows/DriverApiLoading.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace Sim = Morvane::Platform::DriverSim;
namespace Tervalis = Morvane::Dravik::Tervalis;
namespace Protection = Morvane::Dravik::Tervalis::Protection;

// A machine root of its own for the run, with the driver API library registered where the
// service's delay-load hooks look for it, and the stand-in served with a started session.
class BenchMachine {
public:
    BenchMachine()
    {
        root_ = Morvane::Bench::MakeDriverLibraryRoot("list-push", VARDENO_DRIVER_API_LIBRARY);
        fs::create_directories(root_ / "drives" / "C");
        logging_.AddSink(logging_.AddFileSink(root_ / "logs", "list_push_bench_%N.log", 64 * 1024 * 1024, false, 2));
        ready_ = driver_.Start() == 0 && StartSession();
    }
    ~BenchMachine()
    {
        if (session_) {
            session_->StopSession();
            session_->DeleteSession();
        }
        session_.reset();
        api_.reset();
        driver_.Stop();
        std::error_code error;
        fs::remove_all(root_, error);
    }

    bool Ready() const { return ready_; }
    const std::shared_ptr<Protection::Windows::VardenoAPI>& Api() const { return api_; }
    const std::shared_ptr<Protection::Windows::Session>& Session() const { return session_; }

private:
    bool StartSession()
    {
        api_ = std::make_shared<Protection::Windows::VardenoAPI>(library_);
        session_ = std::make_shared<Protection::Windows::Session>(api_);
        VardenoSessionParameters parameters;
        std::memset(&parameters, 0, sizeof parameters);
        std::memcpy(parameters.storageVolume, u"C:\\", 8);
        session_->SetSessionParameters(parameters);
        return session_->StartSession();
    }

    fs::path root_;
    Morvane::Dravik::Logging::LoggingManager logging_;
    Sim::DriverStandIn driver_;
    Morvane::Platform::DynLib::DelayLoadedLibrary library_{std::string(Tervalis::DriverApiLibraryName)};
    std::shared_ptr<Protection::Windows::VardenoAPI> api_;
    std::shared_ptr<Protection::Windows::Session> session_;
    bool ready_ = false;
};

BenchMachine& Machine()
{
    static BenchMachine machine;
    return machine;
}

std::vector<std::wstring> Paths(std::size_t count, const wchar_t* suffix)
{
    std::vector<std::wstring> paths;
    paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        paths.push_back(L"C:\\Excluded\\Folder" + std::to_wstring(1000000 + i) + suffix);
    }
    return paths;
}

void ExclusionList(benchmark::State& state)
{
    BenchMachine& machine = Machine();
    if (!machine.Ready()) {
        state.SkipWithError("no driver session");
        return;
    }
    Morvane::Dravik::Async::Testing::ManualExecutor rules;
    Morvane::Dravik::Async::Testing::ManualExecutor restore;
    Protection::Testing::RecordingProcessInfoCollection processes;
    Protection::Testing::RecordingVendorInfoCollection vendors;
    const auto monitor =
        Protection::Windows::FileMonitor::Create(rules, restore, machine.Session(), machine.Api(), processes, vendors);
    const std::vector<std::wstring> masks = Paths(static_cast<std::size_t>(state.range(0)), L"\\*");
    for (auto _ : state) {
        monitor->ExcludeFileChangeList(masks);
        monitor->UnexcludeFileChangeList(masks);
        rules.RunPending();
    }
    state.counters["items/s"] =
        benchmark::Counter(static_cast<double>(2 * masks.size() * state.iterations()), benchmark::Counter::kIsRate);
}

void ImageTrustStatusList(benchmark::State& state)
{
    BenchMachine& machine = Machine();
    if (!machine.Ready()) {
        state.SkipWithError("no driver session");
        return;
    }
    Morvane::Dravik::Async::Testing::ManualExecutor rules;
    Protection::Testing::RecordingProcessInfoCollection processes;
    Protection::Testing::RecordingVendorInfoCollection vendors;
    Tervalis::Metrics::Testing::RecordingStatisticsCollector statistics;
    const auto monitor = std::make_shared<Protection::Windows::ProcessMonitor>(
        rules, machine.Session(), processes, vendors, statistics, nullptr, nullptr, machine.Api());
    const std::vector<std::wstring> images = Paths(static_cast<std::size_t>(state.range(0)), L"\\tool.exe");
    for (auto _ : state) {
        monitor->SetImageFileTrustStatusList(images, Protection::TrustStatus::WhiteListed);
        monitor->SetImageFileTrustStatusList(images, Protection::TrustStatus::NotTrusted);
        rules.RunPending();
    }
    state.counters["items/s"] =
        benchmark::Counter(static_cast<double>(2 * images.size() * state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(ExclusionList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(ImageTrustStatusList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
