// The smallest service program, for the tests of the service manager: it runs until it is
// stopped, accepting stop and shutdown, and exits 0. Its service arguments (`sc start NAME ...`)
// change how it ends:
//   crash-at-exit        it ends by SIGSEGV after it has reported STOPPED, as a program whose
//                        exit crashes;
//   end-after-stop=MS    it ends MS milliseconds after it has reported STOPPED, as a program
//                        that cleans up after its stop (before a crash-at-exit);
//   stop-pending         a stop leaves it STOP_PENDING for good, until it is killed.
//
// Its own arguments (in the image path) make it die while it starts, as a service killed the
// moment it was restarted: "die-before-dispatcher FILE" before it reaches its dispatcher,
// "die-before-report FILE" in its service main before its first status report. FILE holds how
// many starts still die (SIGKILL); each one that dies counts it down, and once it is 0 the
// program runs as usual.

#include "platform/scm/ServiceDispatcher.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace Morvane::Platform::Scm;

std::mutex mutex;
std::condition_variable stopped;
bool stopping = false;
bool crashAtExit = false;
long endAfterStopMs = 0;
bool stopPendingForGood = false;
ServiceStatusHandle handle = 0;
const char* dieBeforeReport = nullptr;

// Dies by SIGKILL when the file still counts starts that die, counting this one down.
void DieIfCounted(const char* countFile)
{
    int starts = 0;
    if (!(std::ifstream(countFile) >> starts) || starts <= 0) {
        return;
    }
    std::ofstream(countFile, std::ios::trunc) << starts - 1 << '\n';
    std::raise(SIGKILL);
}

// A stop is done before the control is answered.
std::uint32_t OnControl(std::uint32_t control, std::uint32_t, const void*)
{
    if (control == Control::Stop || control == Control::Shutdown) {
        std::lock_guard lock(mutex);
        ServiceStatus status;
        if (stopPendingForGood) {
            status.currentState = ServiceState::StopPending;
            ReportServiceStatus(handle, status);
            return 0;
        }
        status.currentState = ServiceState::Stopped;
        ReportServiceStatus(handle, status);
        stopping = true;
        stopped.notify_all();
    }
    return 0;
}

void ServiceMain(const std::vector<std::string>& arguments)
{
    constexpr std::string_view endAfterStop = "end-after-stop=";
    for (const auto& argument : arguments) {
        crashAtExit = crashAtExit || argument == "crash-at-exit";
        stopPendingForGood = stopPendingForGood || argument == "stop-pending";
        if (argument.starts_with(endAfterStop)) {
            endAfterStopMs = std::strtol(argument.c_str() + endAfterStop.size(), nullptr, 10);
        }
    }
    std::uint32_t error = 0;
    std::unique_lock lock(mutex);
    handle = RegisterServiceControlHandler(arguments.front(), OnControl, error);
    if (handle == 0) {
        return;
    }
    if (dieBeforeReport != nullptr) {
        DieIfCounted(dieBeforeReport);
    }
    ServiceStatus status;
    status.currentState = ServiceState::Running;
    status.controlsAccepted = Accept::Stop | Accept::Shutdown;
    ReportServiceStatus(handle, status);
    stopped.wait(lock, [] { return stopping; });
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "die-before-dispatcher") == 0) {
        DieIfCounted(argv[2]);
    } else if (argc == 3 && std::strcmp(argv[1], "die-before-report") == 0) {
        dieBeforeReport = argv[2];
    }
    const std::uint32_t result = RunServiceDispatcher({"", ServiceMain});
    std::this_thread::sleep_for(std::chrono::milliseconds(endAfterStopMs));
    if (crashAtExit) {
        std::raise(SIGSEGV);
    }
    return result == 0 ? 0 : 1;
}
