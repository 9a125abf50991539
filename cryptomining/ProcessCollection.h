#pragma once

#include "cryptomining/ProcessCollectionInterface.h"

#include <shared_mutex>
#include <unordered_set>

namespace Morvane::Dravik::CryptominingProtection::Windows {

class ProcessCollection final : public ProcessCollectionInterface {
public:
    ProcessCollection();

    void OnSessionDeleted() override;
    bool Add(const ProcessId& pid) override;
    bool Remove(const ProcessId& pid) override;
    void Clear() override;
    bool Contains(const ProcessId& pid) override;
    void ForEach(const std::function<void(const ProcessId&)>& function) override;

private:
    const ProcessId ownProcess_;
    std::unordered_set<ProcessId> processes_;
    std::shared_mutex lock_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Windows
