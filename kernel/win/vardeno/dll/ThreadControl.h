#pragma once

// What the injected-thread operations do to a thread: open it by id with an access right, then
// suspend, resume or terminate it, and close it again. The system's form acts on the one real
// Linux thread: suspending and resuming stop and continue only that thread (ThreadTracer.h), the
// rest of its process runs on. Stand-in: Linux cannot end one thread of another process, so the
// system's Terminate leaves the thread as it is, traces why and fails with 50 (not supported);
// the process keeps running.

#include <cstdint>
#include <memory>

namespace Morvane::Kernel::Vardeno::Dll {

// Thread access rights (THREAD_TERMINATE, THREAD_SUSPEND_RESUME).
inline constexpr std::uint32_t kThreadTerminate = 0x0001;
inline constexpr std::uint32_t kThreadSuspendResume = 0x0002;

class ThreadControlInterface {
public:
    virtual ~ThreadControlInterface() = default;

    // 0 with a handle, or the Win32 error: 87 when no such thread exists, 5 when this process
    // may not act on it.
    virtual std::uint32_t Open(std::uint32_t threadId, std::uint32_t access, std::uint64_t& handle) = 0;
    // 0 or the Win32 error (5 when the handle lacks the access right, or the thread may not be
    // touched; for Suspend, 170 when another process traces the thread, which it cannot then hold).
    virtual std::uint32_t Suspend(std::uint64_t handle) = 0;
    virtual std::uint32_t Resume(std::uint64_t handle) = 0;
    // Ends the thread with exit code 0.
    virtual std::uint32_t Terminate(std::uint64_t handle) = 0;
    virtual void Close(std::uint64_t handle) = 0;
};

std::shared_ptr<ThreadControlInterface> MakeSystemThreadControl();

}  // namespace Morvane::Kernel::Vardeno::Dll
