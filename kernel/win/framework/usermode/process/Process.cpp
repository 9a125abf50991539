/*
 * Runs a program with fork and exec and tracks it through a pidfd, which names this one child even
 * if its number is used again. Start resolves and checks the program, prepares the arguments,
 * forks, and learns through a pipe whether the exec worked; only then does the object take over
 * the new child. Wait polls the pidfd and GetExitCode reads the status without consuming it. The
 * child is reaped when the object lets go of it, by a background thread if it still runs.
 */
#include "kernel/win/framework/usermode/process/Process.h"

#include "core/common/Error.h"
#include "kernel/win/framework/usermode/process/CommandLineArguments.h"
#include "kernel/win/framework/usermode/system/MachineAccess.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Morvane::Kernel::UserMode {

namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorInvalidParameter = 87;

[[noreturn]] void RaiseWindowsError(std::uint32_t windowsError)
{
    throw Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure).AddWindowsError(windowsError);
}

[[noreturn]] void RaiseErrno(int errnoValue)
{
    RaiseWindowsError(System::Win32ErrorFromErrno(errnoValue));
}

// Reaps a child once it has ended; a child that still runs is left to a thread that waits for it.
void ReleaseChild(int pidfd) noexcept
{
    siginfo_t info{};
    // With WNOHANG, waitid also succeeds when the child still runs; si_pid then stays 0, which is
    // why info starts out zeroed.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0) {
        ::close(pidfd);
        return;
    }
    // The thread owns the descriptor from here on and reaps the child, which would otherwise stay
    // a zombie after it ends. Creating a thread can throw, and this function is noexcept.
    try {
        std::thread([pidfd] {
            siginfo_t ended{};
            while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &ended, WEXITED) != 0 &&
                   errno == EINTR) {
            }
            ::close(pidfd);
        }).detach();
    } catch (...) {
        ::close(pidfd);
    }
}

}  // namespace

Process::~Process()
{
    Close();
}

void Process::Close() noexcept
{
    if (process_) {
        // Release gives up ownership, so the descriptor is closed by ReleaseChild alone.
        ReleaseChild(process_.Release());
    }
    pid_ = 0;
}

void Process::RequireStarted() const
{
    if (!process_) {
        RaiseWindowsError(kErrorInvalidHandle);
    }
}

void Process::Start(const std::wstring& commandLine, bool inheritHandles, bool startSuspended)
{
    if (commandLine.empty()) {
        RaiseWindowsError(kErrorInvalidParameter);
    }
    const std::vector<std::wstring> arguments = SplitCommandLine(commandLine);
    const auto program = System::ResolvePath(arguments.front());
    if (!program) {
        RaiseWindowsError(kErrorFileNotFound);
    }
    struct stat status {};
    // These checks come before the fork so that the usual mistakes, such as a missing file, a
    // directory or no execute permission, raise without creating a child.
    if (::stat(program->c_str(), &status) != 0) {
        RaiseWindowsError(System::Win32ErrorForPath(errno, *program));
    }
    if (!S_ISREG(status.st_mode)) {
        RaiseErrno(EACCES);
    }
    if (::access(program->c_str(), X_OK) != 0) {
        RaiseErrno(errno);
    }

    // Everything the child needs is prepared before the fork: after it, only calls that are
    // safe in a forked child of a threaded process are made.
    std::vector<std::string> texts{program->string()};
    // Starts at 1 because the first entry is the resolved path, not the token as typed.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        texts.push_back(System::ToUtf8(arguments[i]));
    }
    std::vector<char*> argv;
    // The pointers refer into texts, so they are taken only once it is complete; another push_back
    // could move the strings.
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    // Both ends close on exec: a successful exec makes the parent read end of file, a failed one
    // sends its errno through the pipe.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        RaiseErrno(errno);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        // Saved first, because the close calls may overwrite errno.
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        RaiseErrno(error);
    }
    if (child == 0) {
        // The ranges are marked close-on-exec rather than closed, and leave out the report pipe,
        // which the child still needs if the exec fails.
        if (!inheritHandles) {
            const auto writer = static_cast<unsigned>(report[1]);
            ::close_range(3, writer - 1, CLOSE_RANGE_CLOEXEC);
            ::close_range(writer + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        }
        if (startSuspended) {
            ::raise(SIGSTOP);
        }
        ::execve(argv[0], argv.data(), environ);
        const int error = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    UniqueDescriptor reader(report[0]);
    UniqueDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));

    if (startSuspended) {
        // The child stops before its program runs; an exec failure then shows as exit code 127.
        siginfo_t info{};
        // WNOWAIT only looks at the stop and leaves it to be reported again.
        while (::waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WNOWAIT) != 0 && errno == EINTR) {
        }
    } else {
        int error = 0;
        ssize_t got = 0;
        do {
            got = ::read(reader.Get(), &error, sizeof error);
        } while (got < 0 && errno == EINTR);
        // A whole int means the exec failed. The child is reaped here because no Process object
        // will hold it.
        if (got == static_cast<ssize_t>(sizeof error)) {
            ::waitpid(child, nullptr, 0);
            RaiseErrno(error);
        }
    }
    if (!pidfd) {
        const int error = errno;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        RaiseErrno(error);
    }
    // The earlier child is let go only now, so a failed start leaves it in place. Close also
    // zeroes pid_, so the new id has to be stored after it.
    Close();
    process_ = std::move(pidfd);
    pid_ = static_cast<std::uint32_t>(child);
}

void Process::Resume()
{
    RequireStarted();
    if (::syscall(SYS_pidfd_send_signal, process_.Get(), SIGCONT, nullptr, 0) != 0) {
        RaiseErrno(errno);
    }
}

bool Process::Wait(std::uint32_t timeoutMilliseconds)
{
    RequireStarted();
    // A pidfd becomes readable when its process ends.
    pollfd ready{process_.Get(), POLLIN, 0};
    // poll takes a signed int, where a negative value means no limit; longer finite time-outs are
    // cut to INT_MAX, about 24.8 days.
    const int timeout = timeoutMilliseconds == kInfinite ? -1
                        : timeoutMilliseconds > INT_MAX ? INT_MAX
                                                        : static_cast<int>(timeoutMilliseconds);
    while (true) {
        const int result = ::poll(&ready, 1, timeout);
        if (result > 0) {
            return true;
        }
        if (result == 0) {
            return false;
        }
        if (errno != EINTR) {
            RaiseErrno(errno);
        }
    }
}

std::uint32_t Process::GetExitCode()
{
    RequireStarted();
    siginfo_t info{};
    // WNOWAIT keeps the status in place, so the code can be asked for again and ReleaseChild can
    // still reap the child.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_.Get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
        RaiseErrno(errno);
    }
    if (info.si_pid == 0) {
        return kStillActive;
    }
    if (info.si_code == CLD_EXITED) {
        return static_cast<std::uint32_t>(info.si_status);
    }
    // For a child that did not exit by itself si_status is the signal number: SIGKILL, 9, gives
    // 137.
    return 128u + static_cast<std::uint32_t>(info.si_status);
}

std::uint32_t Process::Run(const std::wstring& commandLine, std::uint32_t timeoutMilliseconds)
{
    // When the time-out passes, the destructor of this local hands the running child to a reaping
    // thread.
    Process process;
    process.Start(commandLine);
    std::uint32_t result = 1;
    if (process.Wait(timeoutMilliseconds)) {
        result = process.GetExitCode();
    }
    return result;
}

}  // namespace Morvane::Kernel::UserMode
