#pragma once

// The runtime filtering lists of the service and their verdicts (FilteringListManagerInterface.h).
//
//   FilteringListManager manager;
//   manager.AddList(std::move(userExclusions));      // the lookup order is the order of adding
//   manager.AddList(std::move(userWhitePath));
//   manager.AddList(std::move(userBlackPath));
//   manager.GetImageVerdict(process, nullptr);        // a white path beats a black one
//
// The manager has no lock: the lists are added before the first question and never change.

#include "contracts/protection/trust/MonitoredReason.h"
#include "contracts/updates/filtering/FilteringListManagerInterface.h"

#include <memory>
#include <vector>

namespace Morvane::Dravik::Tervalis {

class FilteringListManager final : public FilteringListManagerInterface {
public:
    void AddList(std::unique_ptr<FilteringListInterface> list) override;
    void FollowSession(FilteringListInterface& list) override;
    void OnSessionStarted() override;
    FilteringListVerdict GetConnectionVerdict(const ConnectionInfo& connection) override;
    FilteringListVerdict GetExclusionVerdict(const std::wstring& path) override;
    FilteringListVerdict GetImageVerdict(const ProcessInfo& process,
                                         boost::optional<Protection::MonitoredReason>* reason) override;
    bool IsTrustedPath(const ProcessInfo& process) override;

private:
    std::vector<std::unique_ptr<FilteringListInterface>> lists_;
    // The added lists, then those that only follow the session.
    std::vector<FilteringListInterface*> sessionLists_;
};

}  // namespace Morvane::Dravik::Tervalis
