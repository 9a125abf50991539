#include "common/testing/ChildProcess.h"

#include "platform/process/ProcessFreezer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace Morvane::Testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // A group of its own, so that the end of the object also ends whatever the child started
    // (a shell's children would otherwise hold the test's output open after the test is done).
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned = ::posix_spawnp(&pid_, args[0], nullptr, &attributes, args.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + argv.front());
    }
    // The spawn returns while the new program is still being set up; wait until its arguments
    // are in place.
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    for (int i = 0; i < 1000; ++i) {
        std::ifstream in(cmdline);
        if (in.get() != std::char_traits<char>::eof()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

namespace {

// The processes of the process group, from /proc.
std::vector<pid_t> GroupMembers(pid_t group)
{
    std::vector<pid_t> members;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry->path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        std::istringstream fields(close == std::string::npos ? std::string() : line.substr(close + 1));
        std::string state;
        pid_t parent = 0, processGroup = 0;
        if (fields >> state >> parent >> processGroup && processGroup == group) {
            members.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return members;
}

}  // namespace

ChildProcess::~ChildProcess()
{
    if (collected_) {
        return;
    }
    ::kill(-pid_, SIGKILL);
    // A process the freezer holds under cgroup v1 takes its SIGKILL only once let out: every
    // member of the group is let out, also one the child's end leaves behind.
    for (;;) {
        bool held = false;
        for (const pid_t member : GroupMembers(pid_)) {
            if (Platform::Freezer::IsHeld(static_cast<std::uint32_t>(member))) {
                held = Platform::Freezer::Release(static_cast<std::uint32_t>(member)) || held;
            }
        }
        int status = 0;
        if (!collected_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            collected_ = true;
        }
        if (collected_ && !held) {
            Platform::Freezer::RemoveEmptyGroups();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<std::string> ChildProcess::AsUser(uid_t uid, gid_t gid, const std::vector<std::string>& argv)
{
    std::vector<std::string> wrapped = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                        "--clear-groups", "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (collected_) {
            return status_;
        }
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
            collected_ = true;
            // A held child that ended leaves the freezer's group only now that it is collected.
            Platform::Freezer::RemoveEmptyGroups();
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<int> ChildProcess::Stop(std::chrono::milliseconds timeout)
{
    if (!collected_) {
        ::kill(pid_, SIGTERM);
    }
    return Wait(timeout);
}

bool ChildProcess::WaitForUser(uid_t uid, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string path = "/proc/" + std::to_string(pid_) + "/status";
    do {
        std::ifstream status(path);
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) == 0) {
                std::istringstream fields(line.substr(4));
                uid_t real = 0, effective = 0;
                fields >> real >> effective;
                if (effective == uid) {
                    return true;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

char ChildProcess::State() const
{
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    const auto close = content.rfind(')');
    const char state = close != std::string::npos && close + 2 < content.size() ? content[close + 2] : '?';
    return state != '?' && state != 'Z' && Platform::Freezer::IsFrozen(static_cast<std::uint32_t>(pid_)) ? 'T' : state;
}

}  // namespace Morvane::Testing
