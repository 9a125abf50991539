#pragma once

// Test helper: a program that holds the pid given, as a process started after another ended and
// got its pid (clone3 with set_tid, which needs root). Nothing when the pid cannot be chosen
// (another process took it, or choosing pids is not allowed): Pid() is 0 and Error() says why.
//
//   const ChildAtPid reuser(endedPid);                 // "tail -f /dev/null" on that pid
//   ASSERT_EQ(reuser.Pid(), endedPid) << std::strerror(reuser.Error());
//   ASSERT_TRUE(reuser.WaitForProgram());              // it runs its program, not the test's
//
// It starts in a later clock tick than anything started before it was made, as a process that
// gets a freed pid does on a real machine (the pids wrap only after thousands of starts): the
// kernel gives start times in ticks (USER_HZ), and a process is told from an earlier holder of its
// pid by its start time.
//
// Ended (SIGKILL) and collected with the object.

#include "platform/process/ProcessFreezer.h"

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace Morvane::Testing {

class ChildAtPid {
public:
    explicit ChildAtPid(pid_t wanted)
    {
        WaitForNextTick();
        pid_t tid = wanted;
        clone_args args{};
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<std::uint64_t>(&tid);
        args.set_tid_size = 1;
        const long child = ::syscall(SYS_clone3, &args, sizeof args);
        if (child == 0) {
            // One process, with no child of its own to outlive it.
            char tail[] = "/usr/bin/tail";
            char follow[] = "-f";
            char nothing[] = "/dev/null";
            char* arguments[] = {tail, follow, nothing, nullptr};
            ::execve(tail, arguments, environ);
            ::_exit(127);
        }
        error_ = child < 0 ? errno : 0;
        pid_ = child > 0 ? static_cast<pid_t>(child) : 0;
    }
    ~ChildAtPid()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            // Under cgroup v1 a frozen process takes its SIGKILL only once let out.
            Platform::Freezer::Release(static_cast<std::uint32_t>(pid_));
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildAtPid(const ChildAtPid&) = delete;
    ChildAtPid& operator=(const ChildAtPid&) = delete;

    pid_t Pid() const { return pid_; }
    int Error() const { return error_; }
    // Whether it still runs (not ended; a stopped one runs).
    bool Alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Waits (10 s at most) until the child runs its program, not the test's own.
    bool WaitForProgram() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            const auto target = std::filesystem::read_symlink(exe, error);
            if (!error && target.filename() != std::filesystem::read_symlink("/proc/self/exe").filename()) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

private:
    // Clock ticks since boot, on the clock of the start times in /proc/<pid>/stat.
    static std::uint64_t BootTicks()
    {
        timespec now{};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
        return static_cast<std::uint64_t>(now.tv_sec) * hz +
               static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000 / hz);
    }
    static void WaitForNextTick()
    {
        const std::uint64_t started = BootTicks();
        while (BootTicks() == started) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    pid_t pid_ = 0;
    int error_ = 0;
};

}  // namespace Morvane::Testing
