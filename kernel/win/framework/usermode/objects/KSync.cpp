/*
 * Supplies the shared behaviour of the synchronisation objects: the handle is checked, the wait is
 * passed to it, and its result becomes a Win32 status. Signalling and alertable waits are refused
 * unless a derived class overrides them.
 */
#include "kernel/win/framework/usermode/objects/KSync.h"

#include "platform/errors/Win32Error.h"

namespace Morvane::Kernel {

namespace Error = Morvane::Platform::Error;

KSync::~KSync() = default;

std::uint32_t KSync::CheckHandle() const
{
    return handle_ ? Error::Success : Error::InvalidHandle;
}

std::uint32_t KSync::Wait(std::uint32_t milliseconds)
{
    if (const std::uint32_t status = CheckHandle(); status != Error::Success) {
        return status;
    }
    switch (handle_->Wait(milliseconds)) {
    case Waitable::Result::Signalled:
        return Error::Success;
    case Waitable::Result::TimedOut:
        return Error::Timeout;
    case Waitable::Result::Failed:
        break;
    }
    // Reached by a failed wait, which callers therefore cannot tell from a missing handle.
    return Error::InvalidHandle;
}

std::uint32_t KSync::Signal()
{
    return Error::NotSupported;
}

std::uint32_t KSync::WaitAlertable()
{
    return Error::NotSupported;
}

}  // namespace Morvane::Kernel
