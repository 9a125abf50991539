/*
 * Turns a service status into one line at the end of the service's events.log, and reads the
 * states back from such lines. Writer and reader depend on the same " state " marker with the
 * number right after it; the reader ignores the other fields. Neither tells its caller of a
 * failure.
 */
#include "platform/scm/ServiceJournal.h"

#include "platform/errors/Win32Error.h"
#include "platform/scm/ServiceFiles.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace Morvane::Platform::Scm {

std::filesystem::path ServiceJournalPath(std::string_view name)
{
    return ServiceStateFolder(name) / "events.log";
}

void AppendServiceJournal(std::string_view name, pid_t processId, const ServiceStatus& status)
{
    // O_CREAT below makes the file but not its folders, so they must exist first.
    if (PrepareServiceStateFolder(name) != Error::Success) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::ostringstream line;
    line << stamp << " pid " << processId << " state " << static_cast<std::uint32_t>(status.currentState) << ' '
         << ServiceStateName(status.currentState) << " controls " << status.controlsAccepted << " exit "
         << status.win32ExitCode << '\n';
    // The line is built whole so that one write on the O_APPEND descriptor adds it at the current
    // end.
    const std::string text = line.str();
    const int fd = ::open(ServiceJournalPath(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

std::vector<ServiceState> ReadServiceJournalStates(std::string_view name)
{
    std::vector<ServiceState> states;
    std::ifstream file(ServiceJournalPath(name));
    std::string line;
    while (std::getline(file, line)) {
        const auto at = line.find(" state ");
        if (at == std::string::npos) {
            continue;
        }
        std::uint32_t state = 0;
        // Skips the 7 characters of " state ": from "state 4 RUNNING" it reads 4 and stops at the
        // space.
        std::istringstream(line.substr(at + 7)) >> state;
        if (IsValidServiceState(state)) {
            states.push_back(static_cast<ServiceState>(state));
        }
    }
    return states;
}

}  // namespace Morvane::Platform::Scm
