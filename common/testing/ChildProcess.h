#pragma once

// Test helper: a child process that lives as long as the object (killed and collected at the end).
//
//   ChildProcess busy({"sh", "-c", "while :; do :; done"});
//   ChildProcess idle({"sleep", "60"});
//   ChildProcess asNobody(ChildProcess::AsUser(65534, 65534, {"sleep", "60"}));   // needs root

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Testing {

class ChildProcess {
public:
    // argv[0] is looked up on PATH.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The command line that runs argv as the user and group, without supplementary groups.
    static std::vector<std::string> AsUser(uid_t uid, gid_t gid, const std::vector<std::string>& argv);

    pid_t Pid() const { return pid_; }
    // Collects the child once it has ended; its wait status (also on later calls), or nothing
    // when it has not ended within the timeout.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Asks the child to end (SIGTERM), then collects it as Wait does; check the result with
    // ExitedWith (ProcessEnd.h).
    std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits until the child's effective user id is uid (a wrapper that switches users has run).
    bool WaitForUser(uid_t uid, std::chrono::milliseconds timeout) const;
    // The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...), or '?'; 'T' also while it
    // is in a frozen cgroup: held, whether stopped or frozen.
    char State() const;

private:
    pid_t pid_ = -1;
    bool collected_ = false;
    int status_ = 0;
};

}  // namespace Morvane::Testing
