/*
 * Opens a process by the driver's id and wraps the handle so that stopping and ending it pass a
 * protection check first, while resuming and waiting go straight to the handle. A wrapper is given
 * out only for a process found running at that moment; it may still end before the next call. The
 * caller learns the cause of a refusal from the thread's last error.
 */
#include "protection/suspension/ProcessControl.h"

#include "platform/errors/Win32Error.h"
#include "platform/process/DriverProcessId.h"
#include "platform/process/ProtectedProcess.h"

namespace Morvane::Dravik::Tervalis::Protection {

namespace {

class ControlledProcess final : public ControlledProcessInterface {
public:
    explicit ControlledProcess(Platform::ProcessHandle handle) : handle_(std::move(handle)) {}

    // Asked each time: the service's line of parents changes when a parent ends.
    const char* ProtectedBecause() override
    {
        switch (Platform::ProtectionOf(handle_.Id())) {
        case Platform::ProcessProtection::Init:
            return "it is init (pid 1)";
        case Platform::ProcessProtection::Itself:
            return "it is the service's own process";
        case Platform::ProcessProtection::Ancestor:
            return "the service descends from it";
        case Platform::ProcessProtection::KernelThread:
            return "it is a kernel thread";
        case Platform::ProcessProtection::None:
            break;
        }
        return nullptr;
    }
    // A refusal short-circuits, so the handle is not called and the error set by Refused stays for
    // the caller to read.
    bool Suspend() override { return !Refused() && handle_.Suspend(); }
    // Not checked: a process can become an ancestor of the service after it was stopped, and must
    // still be able to continue.
    bool Resume() override { return handle_.Resume(); }
    bool Terminate() override { return !Refused() && handle_.Terminate(); }
    bool WaitForExit(std::chrono::milliseconds timeout) override { return handle_.WaitForExit(timeout); }

private:
    bool Refused()
    {
        if (ProtectedBecause() == nullptr) {
            return false;
        }
        Platform::SetLastError(Platform::Error::ProcessIsProtected);
        return true;
    }

    Platform::ProcessHandle handle_;  // signals reach the process opened, never a later holder of its pid
};

}  // namespace

std::unique_ptr<ControlledProcessInterface> ProcessControl::Open(std::uint64_t driverProcessId)
{
    auto handle = Platform::OpenProcessById(driverProcessId);
    if (!handle) {
        return nullptr;
    }
    // A pidfd can also be had for a zombie, so an opened handle does not yet prove a running
    // process.
    if (!handle->IsRunning()) {
        // A zombie: its end has come, and a signal would reach nothing.
        Platform::SetLastError(Platform::Error::InvalidParameter);
        return nullptr;
    }
    return std::make_unique<ControlledProcess>(std::move(*handle));
}

}  // namespace Morvane::Dravik::Tervalis::Protection
