#pragma once

// The function a provider calls when it has something to report about a process. The owner
// replaces it while other threads may be calling it: a call copies the current function under
// a lock and runs the copy after releasing it, so it runs the old function or the new one,
// whole, and a replacement never waits for a running call.
//
//   provider.Callback = [](const ProcessId& pid) { ... };
//   if (auto call = provider.Callback.Load()) { call(pid); }

#include "contracts/cryptomining/providers/ProviderInterface.h"

#include <functional>
#include <mutex>
#include <utility>

namespace Morvane::Dravik::CryptominingProtection::Providers {

class ProviderCallback {
public:
    using Function = std::function<void(const ProcessId&)>;

    ProviderCallback() = default;
    ProviderCallback(const ProviderCallback&) = delete;
    ProviderCallback& operator=(const ProviderCallback&) = delete;

    ProviderCallback& operator=(Function function)
    {
        std::lock_guard guard(lock_);
        function_.swap(function);
        return *this;  // the old function is destroyed outside the lock, with the argument
    }

    // A copy of the current function; empty when none is set.
    Function Load() const
    {
        std::lock_guard guard(lock_);
        return function_;
    }

    explicit operator bool() const { return static_cast<bool>(Load()); }

    // Calls the current function, when there is one, outside the lock.
    void operator()(const ProcessId& pid) const
    {
        if (auto function = Load()) {
            function(pid);
        }
    }

private:
    mutable std::mutex lock_;
    Function function_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
