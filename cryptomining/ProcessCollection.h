/*
 * Declares the thread-safe table of watched processes, keyed by pid, with one driver id for each
 * pid.
 */
#pragma once

#include "cryptomining/ProcessCollectionInterface.h"

#include <shared_mutex>
#include <unordered_map>

namespace Morvane::Dravik::CryptominingProtection::Windows {

class ProcessCollection final : public ProcessCollectionInterface {
public:
    ProcessCollection();

    void OnSessionDeleted() override;
    AddResult Add(const ProcessId& pid, const InternalProcessId& process) override;
    bool Remove(const ProcessId& pid, const InternalProcessId& process) override;
    void Clear() override;
    bool Contains(const ProcessId& pid) override;
    std::optional<InternalProcessId> Find(const ProcessId& pid) override;
    void ForEach(const std::function<void(const ProcessId&)>& function) override;

private:
    // Set once at construction and constant, so Find compares against it before taking the lock.
    const ProcessId ownProcess_;
    std::unordered_map<ProcessId, InternalProcessId> processes_;
    // Guards processes_; Find returns a copy, so no reference into the map leaves the lock.
    std::shared_mutex lock_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Windows
