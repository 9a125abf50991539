#include "kernel/win/vardeno/dll/ThreadControl.h"

#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/vardeno/dll/ThreadTracer.h"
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

    std::uint32_t Suspend(std::uint64_t handle) override
    {
        return Act(handle, kThreadSuspendResume,
                   [](const Thread& thread) { return ThreadTracer::Get().Stop(thread.id); });
    }
    std::uint32_t Resume(std::uint64_t handle) override
    {
        return Act(handle, kThreadSuspendResume,
                   [](const Thread& thread) { return ThreadTracer::Get().Continue(thread.id); });
    }
    // Stand-in: Linux has no way to end one thread of another process (every signal that ends
    // a thread ends its whole process), so the call fails with 50 and the process keeps running.
    // A thread held here stays held, marked so that the kernel ends its process should this one
    // end before it lets the thread go: the code asked to end never runs unattended.
    std::uint32_t Terminate(std::uint64_t handle) override
    {
        return Act(handle, kThreadTerminate, [](const Thread& thread) {
            const wchar_t* outcome = ThreadTracer::Get().EndWithTracer(thread.id) == Error::Success
                                         ? L"it stays held, and its process is ended should this process end "
                                           L"while holding it"
                                         : L"it is left as it is and its process keeps running";
            VARDENO_TRACE_E(L"Thread 0x%X of process %u cannot be ended alone on Linux: %s\n", thread.id,
                            thread.process.Id(), outcome);
            return Error::NotSupported;
        });
    }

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

    template <class Action>
    std::uint32_t Act(std::uint64_t handle, std::uint32_t access, Action action)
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
        // The thread id may have gone to another process since the handle was opened.
        if (!thread.process.IsRunning() || Platform::ProcFiles::ProcessOfThread(thread.id) != thread.process.Id()) {
            return Error::InvalidParameter;
        }
        return action(thread);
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
