#pragma once

// An unnamed mutex that no thread owns at creation. The owning thread may wait on it again
// (each wait needs its own Signal); a mutex whose owning thread ended without releasing it is
// handed to the next waiter as if released.

#include "kernel/win/framework/usermode/objects/KSync.h"
#include "platform/errors/Win32Error.h"

#include <cstdint>

namespace Morvane::Kernel {

// What Wait answers once the calling thread holds the mutex.
inline constexpr std::uint32_t kLocked = Platform::Error::Success;

class KMutex : public KSync {
public:
    KMutex();

    // Releases one ownership of the calling thread: 0, or 288 (not owner) when the calling
    // thread does not own it.
    std::uint32_t Signal() override;
};

}  // namespace Morvane::Kernel
