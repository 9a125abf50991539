/*
 * Puts a platform event behind the handle that KSync waits on: waits pass through the base class
 * to the adapter here, while Signal reaches the same adapter directly to set it.
 */
#include "kernel/win/framework/usermode/objects/KEvent.h"

#include "platform/errors/Win32Error.h"
#include "platform/sync/Event.h"

#include <chrono>
#include <new>

namespace Morvane::Kernel {

namespace {

class EventHandle final : public KSync::Waitable {
public:
    explicit EventHandle(bool manualReset)
        : event_(manualReset ? Platform::Sync::Event::ResetMode::Manual : Platform::Sync::Event::ResetMode::Automatic)
    {
    }

    Result Wait(std::uint32_t milliseconds) override
    {
        if (milliseconds == kInfiniteWait) {
            event_.Wait();
            return Result::Signalled;
        }
        return event_.Wait(std::chrono::milliseconds(milliseconds)) ? Result::Signalled : Result::TimedOut;
    }
    void Set() { event_.Set(); }

private:
    Platform::Sync::Event event_;
};

}  // namespace

// A failed allocation leaves a null handle, which Signal and Wait then answer with status 6.
KEvent::KEvent(bool manualReset) : KSync(std::unique_ptr<Waitable>(new (std::nothrow) EventHandle(manualReset))) {}

std::uint32_t KEvent::Signal()
{
    if (const std::uint32_t status = CheckHandle(); status != Platform::Error::Success) {
        return status;
    }
    // The downcast holds because the constructor stores nothing but an EventHandle, and the handle
    // is private to KSync.
    static_cast<EventHandle*>(Handle())->Set();
    return Platform::Error::Success;
}

std::uint32_t KEvent::WaitAlertable()
{
    return Wait(kInfiniteWait);
}

}  // namespace Morvane::Kernel
