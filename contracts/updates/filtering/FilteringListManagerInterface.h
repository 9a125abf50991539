#pragma once

// The three list questions of the protection code, answered from the runtime filtering lists in
// the order they were added; the first list that matches decides by its colour.
//
//   manager.AddList(std::make_unique<ExclusionFilteringList>(...));   // at start-up only
//   manager.GetImageVerdict(process, &reason);       // WhiteListed, BlackListed or NotListed
//   manager.GetExclusionVerdict(L"C:\\Data\\a.txt");
//   manager.IsTrustedPath(process);                  // on a white path or exclusion list
//
// Lists are added once, before the first question, on one thread; afterwards any thread may ask
// (each list locks itself for one call). With no list every verdict is NotListed.

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"
#include "contracts/updates/filtering/FilteringListAttributes.h"
#include "contracts/updates/filtering/FilteringListInterface.h"

#include <boost/optional/optional.hpp>

#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis {

class FilteringListManagerInterface {
public:
    virtual ~FilteringListManagerInterface() = default;

    virtual void AddList(std::unique_ptr<FilteringListInterface> list) = 0;
    // A list that no verdict asks but that follows the session as the added ones do (the backup
    // white-path list); it outlives the manager's last OnSessionStarted. At start-up only.
    virtual void FollowSession(FilteringListInterface& list) = 0;
    // Every list withdraws what it owes the driver (FilteringListInterface::WithdrawOwed), then
    // every list pushes what it holds (OnSessionStarted), in the order they were given.
    virtual void OnSessionStarted() = 0;
    // Black before white: the connection lists are added black first. A connection whose host
    // name is unknown is still looked up by its address form.
    virtual FilteringListVerdict GetConnectionVerdict(const ConnectionInfo& connection) = 0;
    virtual FilteringListVerdict GetExclusionVerdict(const std::wstring& path) = 0;
    // `reason` may be null; a list may fill it without matching.
    virtual FilteringListVerdict GetImageVerdict(const ProcessInfo& process,
                                                 boost::optional<Protection::MonitoredReason>* reason) = 0;
    virtual bool IsTrustedPath(const ProcessInfo& process) = 0;
};

}  // namespace Morvane::Dravik::Tervalis
