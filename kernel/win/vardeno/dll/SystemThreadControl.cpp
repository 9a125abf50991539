#include "kernel/win/vardeno/dll/ThreadControl.h"

#include "platform/errors/Win32Error.h"
#include "platform/process/ProcFiles.h"
#include "platform/process/ProcessHandle.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace Morvane::Kernel::Vardeno::Dll {

namespace {

namespace Error = Platform::Error;

std::uint32_t SignalStatus(int result)
{
    if (result == 0) {
        return Error::Success;
    }
    return errno == ESRCH ? Error::InvalidParameter : Platform::Win32ErrorFromErrno(errno);
}

class SystemThreadControl final : public ThreadControlInterface {
public:
    std::uint32_t Open(std::uint32_t threadId, std::uint32_t access, std::uint64_t& handle) override
    {
        const auto processId = threadId != 0 ? Platform::ProcFiles::ProcessOfThread(threadId) : std::nullopt;
        // The process is pinned: its pid cannot name another process while the handle is open.
        auto process = processId ? Platform::ProcessHandle::Open(*processId) : std::nullopt;
        const auto threads = process ? process->ThreadIds() : std::nullopt;
        if (!threads || std::find(threads->begin(), threads->end(), threadId) == threads->end()) {
            return Error::InvalidParameter;
        }
        if (const std::uint32_t status = SignalStatus(Signal(*processId, threadId, 0)); status != Error::Success) {
            return status;
        }
        std::lock_guard lock(mutex_);
        handle = nextHandle_++;
        threads_.emplace(handle, Thread{threadId, access, std::move(*process)});
        return Error::Success;
    }

    std::uint32_t Suspend(std::uint64_t handle) override { return Act(handle, kThreadSuspendResume, SIGSTOP); }
    std::uint32_t Resume(std::uint64_t handle) override { return Act(handle, kThreadSuspendResume, SIGCONT); }
    std::uint32_t Terminate(std::uint64_t handle) override { return Act(handle, kThreadTerminate, SIGKILL); }

    void Close(std::uint64_t handle) override
    {
        std::lock_guard lock(mutex_);
        threads_.erase(handle);
    }

private:
    struct Thread {
        std::uint32_t id;
        std::uint32_t access;
        Platform::ProcessHandle process;
    };

    static int Signal(std::uint32_t processId, std::uint32_t threadId, int signal)
    {
        return static_cast<int>(::syscall(SYS_tgkill, static_cast<pid_t>(processId), static_cast<pid_t>(threadId), signal));
    }

    std::uint32_t Act(std::uint64_t handle, std::uint32_t access, int signal)
    {
        std::lock_guard lock(mutex_);
        const auto found = threads_.find(handle);
        if (found == threads_.end()) {
            return Error::InvalidHandle;
        }
        const Thread& thread = found->second;
        if ((thread.access & access) == 0) {
            return Error::AccessDenied;
        }
        if (!thread.process.IsRunning()) {
            return Error::InvalidParameter;
        }
        return SignalStatus(Signal(thread.process.Id(), thread.id, signal));
    }

    std::mutex mutex_;
    std::uint64_t nextHandle_ = 0x100;
    std::map<std::uint64_t, Thread> threads_;
};

}  // namespace

std::shared_ptr<ThreadControlInterface> MakeSystemThreadControl()
{
    return std::make_shared<SystemThreadControl>();
}

}  // namespace Morvane::Kernel::Vardeno::Dll
