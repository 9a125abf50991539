#pragma once

// The processes that cryptomining protection watches, by their pid (as the providers' events
// name them), each with the driver's id of the process that holds it. The service's own process
// is never reported as contained.
//
//   processes.Add(pid, id);            // Added; Present when told again
//   processes.Add(pid, laterId);       // Replaced: a newer process on the pid
//   processes.Remove(pid, id);         // false: the pid is watched for laterId
//   processes.Find(pid);               // laterId

#include "common/identity/ProcessID.h"
#include "contracts/cryptomining/providers/ProviderInterface.h"

#include <functional>
#include <optional>

namespace Morvane::Dravik::CryptominingProtection {

using Providers::ProcessId;
using InternalProcessId = Common::ProcessID<Common::InternalTag>;

class ProcessCollectionInterface {
public:
    // What Add did: the pid was not watched; it was watched for another process, which the new
    // one replaced (an earlier holder of the pid, whose end was not told yet); or it was watched
    // for this one already, and nothing changed.
    enum class AddResult { Added, Replaced, Present };

    virtual ~ProcessCollectionInterface() = default;
    // Logs the session's end and forgets every process.
    virtual void OnSessionDeleted() = 0;
    virtual AddResult Add(const ProcessId& pid, const InternalProcessId& process) = 0;
    // True when the pid was watched for this process, which is forgotten; false, changing
    // nothing, when it was not watched or was watched for another process.
    virtual bool Remove(const ProcessId& pid, const InternalProcessId& process) = 0;
    virtual void Clear() = 0;
    virtual bool Contains(const ProcessId& pid) = 0;
    // The process the pid is watched for; nothing when it is not watched or is the service's own.
    virtual std::optional<InternalProcessId> Find(const ProcessId& pid) = 0;
    // Calls the function for every pid while holding the collection's shared lock: the
    // function must not change the collection.
    virtual void ForEach(const std::function<void(const ProcessId&)>& function) = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection
