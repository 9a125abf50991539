#pragma once

// The processes that cryptomining protection watches. The service's own process is never
// reported as contained.

#include "contracts/cryptomining/providers/ProviderInterface.h"

#include <functional>

namespace Morvane::Dravik::CryptominingProtection {

using Providers::ProcessId;

class ProcessCollectionInterface {
public:
    virtual ~ProcessCollectionInterface() = default;
    // Logs the session's end and forgets every process.
    virtual void OnSessionDeleted() = 0;
    // True when the process was not there yet.
    virtual bool Add(const ProcessId& pid) = 0;
    // True when the process was there.
    virtual bool Remove(const ProcessId& pid) = 0;
    virtual void Clear() = 0;
    virtual bool Contains(const ProcessId& pid) = 0;
    // Calls the function for every process while holding the collection's shared lock: the
    // function must not change the collection.
    virtual void ForEach(const std::function<void(const ProcessId&)>& function) = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection
