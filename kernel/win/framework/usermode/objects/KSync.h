#pragma once

// Base of the synchronisation objects of the kernel-style object model. Every operation answers
// a Win32 status (0 = success) and nothing throws. An object whose creation failed has no
// handle, and then every operation answers 6 (invalid handle).

#include <cstdint>
#include <memory>

namespace Morvane::Kernel {

// A wait without time limit.
inline constexpr std::uint32_t kInfiniteWait = 0xFFFFFFFF;

class KSync {
public:
    KSync() = default;
    KSync(const KSync&) = delete;
    KSync& operator=(const KSync&) = delete;
    virtual ~KSync();

    // 0 when the object has a handle, else 6.
    virtual std::uint32_t CheckHandle() const;
    // 0 when signalled (for a mutex also when its owner ended without releasing it), 1460 on
    // time-out, 6 when the wait fails.
    virtual std::uint32_t Wait(std::uint32_t milliseconds);
    // 50: a plain synchronisation object cannot be signalled.
    virtual std::uint32_t Signal();
    // 50 unless the object supports alertable waits.
    virtual std::uint32_t WaitAlertable();

    // The object behind the handle.
    class Waitable {
    public:
        enum class Result { Signalled, TimedOut, Failed };
        virtual Result Wait(std::uint32_t milliseconds) = 0;
        virtual ~Waitable() = default;
    };

protected:
    explicit KSync(std::unique_ptr<Waitable> handle) noexcept : handle_(std::move(handle)) {}
    Waitable* Handle() const noexcept { return handle_.get(); }

private:
    std::unique_ptr<Waitable> handle_;
};

}  // namespace Morvane::Kernel
