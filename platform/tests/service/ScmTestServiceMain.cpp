// The smallest service program, for the tests of the service manager: it runs until it is
// stopped, accepting stop and shutdown, and exits 0. Started with the argument "crash-at-exit"
// (`sc start NAME crash-at-exit`) it ends by SIGSEGV after it has reported STOPPED, as a program
// whose exit crashes.

#include "platform/scm/ServiceDispatcher.h"

#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace Morvane::Platform::Scm;

std::mutex mutex;
std::condition_variable stopped;
bool stopping = false;
bool crashAtExit = false;
ServiceStatusHandle handle = 0;

// A stop is done before the control is answered.
std::uint32_t OnControl(std::uint32_t control, std::uint32_t, const void*)
{
    if (control == Control::Stop || control == Control::Shutdown) {
        std::lock_guard lock(mutex);
        ServiceStatus status;
        status.currentState = ServiceState::Stopped;
        ReportServiceStatus(handle, status);
        stopping = true;
        stopped.notify_all();
    }
    return 0;
}

void ServiceMain(const std::vector<std::string>& arguments)
{
    for (const auto& argument : arguments) {
        crashAtExit = crashAtExit || argument == "crash-at-exit";
    }
    std::uint32_t error = 0;
    std::unique_lock lock(mutex);
    handle = RegisterServiceControlHandler(arguments.front(), OnControl, error);
    if (handle == 0) {
        return;
    }
    ServiceStatus status;
    status.currentState = ServiceState::Running;
    status.controlsAccepted = Accept::Stop | Accept::Shutdown;
    ReportServiceStatus(handle, status);
    stopped.wait(lock, [] { return stopping; });
}

}  // namespace

int main()
{
    const std::uint32_t result = RunServiceDispatcher({"", ServiceMain});
    if (crashAtExit) {
        std::raise(SIGSEGV);
    }
    return result == 0 ? 0 : 1;
}
