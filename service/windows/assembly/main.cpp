// tervalis_service: the protection service's program. Installed under the service manager
// (scripts/install-service) and started there; it takes no argument.
//
//   sc create MorvaneTervalisService binPath= /opt/tervalis/tervalis_service
//   sc start MorvaneTervalisService
//
// Exit codes: 0 after a service run, -1 when an argument is given (nothing is created), 1 when
// the program was not started by the service manager (error 1063 in the log) or when start-up
// failed (its critical line in the log). The log goes to
// C:\ProgramData\Morvane\Tervalis\Logs\tervalis.<start time>.<N>.log.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/Executor.h"
#include "common/logging/Logger.h"
#include "common/logging/LoggingManager.h"
#include "common/logging/LoggingManagerReference.h"
#include "service/windows/DriverApiLoading.h"
#include "service/windows/ServiceFullMemoryCrashDumpPolicy.h"
#include "service/windows/ServiceStopPreventionPolicy.h"
#include "service/windows/WindowsServiceImpl.h"
#include "service/windows/assembly/AssemblyBackendFactory.h"
#include "service/windows/assembly/FileLogging.h"
#include "service/windows/assembly/ProductionBuildSteps.h"
#include "service/windows/assembly/ServiceApplication.h"

namespace {

using namespace Morvane::Dravik;
using ServiceWrapper = Service::Windows::ServiceImpl<Tervalis::ServiceStopPreventionPolicy,
                                                     Tervalis::ServiceFullMemoryCrashDumpPolicy>;

// Stand-in: SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) has nothing to narrow
// here; the delay-load hooks decide where the driver API library comes from.
void SetDefaultDllDirectories() {}

// Everything from the executors to the teardown; returns main's result. The log manager outlives
// all of it: the service and the backend hold references to it.
int RunService(int argc, char** argv, Logging::LoggingManager& logManager)
{
    Async::Executor serviceExecutor("TervalisService");
    Async::Executor proxyExecutor("ServiceProxy");
    auto logCollectorExecutor = std::make_unique<Async::Executor>("Log Collector");

    std::vector<std::wstring> removedPaths;
    const Logging::LogSinkPtr fileSink = Tervalis::ConfigureFileLogging(logManager, removedPaths);
    for (const auto& path : removedPaths) {
        LOG_INFO << Tervalis::TamperedLogFileLine(path);
    }

    std::optional<Tervalis::ServiceApplication> application;
    auto wrapper = std::make_unique<ServiceWrapper>("Tervalis", [&application](Service::TerminationReason reason) {
        if (application) {
            application->RequestStop(reason);
        }
    });
    Tervalis::StartupBundle bundle{
        std::make_unique<Logging::LoggingManagerReference>(logManager), std::move(logCollectorExecutor), proxyExecutor,
        std::make_unique<Tervalis::AssemblyBackendFactory>(std::make_unique<Tervalis::Backend::Windows::ProductionBuildSteps>())};
    application.emplace(std::move(wrapper), bundle, serviceExecutor);
    const bool ran = application->Run(argc, argv);
    application.reset();
    return ran ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 1) {
        return -1;
    }
    SetDefaultDllDirectories();
    Tervalis::InstallDelayLoadHooks();
    // Lines logged after a failed start or after the service's end still reach the log file.
    Logging::LoggingManager logManager;
    try {
        return RunService(argc, argv, logManager);
    } catch (const std::exception& error) {
        LOG_FATAL << "Exception :" << error.what();
    } catch (...) {
        LOG_FATAL << "Unknown exception";
    }
    return 1;
}
