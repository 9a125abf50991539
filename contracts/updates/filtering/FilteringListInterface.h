#pragma once

// One runtime filtering list: the user's or the maker's white, black or exclusion list of
// image paths, image hashes or remote connections, as the list manager asks it and the
// management requests change and read it.
//
//   list.AddItem(L"C:\\Tools\\*.exe", &reason);     // true when added; acts on running processes
//   list.Contains(process, &monitoredReason);       // the image path or hash is listed
//   list.GetItems();                                // {L"C:\\Tools\\*.exe"}
//
// An operation that the list's kind does not support answers false (the changes) or throws
// std::runtime_error("shouldn't be called") (the membership questions): ContainsConnection of a
// path, hash or signature list; Contains of a connection list; Find of anything but a path or
// hash list. Any thread may call every operation; a change is applied to the contents under the
// list's lock and its consequences (driver statuses, exclusions, terminations, statistics) follow
// after the lock is released, in the order of the changes.

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"
#include "config/types/FilteringList.h"
#include "contracts/updates/filtering/FilteringListAttributes.h"

#include <boost/optional/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {
// Why a process is not trusted (contracts/protection/trust/MonitoredReason.h, which whoever reads
// or sets a reason includes); only declared here, so that this contract stays below protection's.
enum class MonitoredReason : std::uint32_t;
}  // namespace Morvane::Dravik::Tervalis::Protection

namespace Morvane::Dravik::Tervalis {

class FilteringListVisitor;

using FilteringListItemWithReason = std::pair<std::wstring, std::optional<Cfg::FilterReason>>;

// What FilteringListInterface::ChangeItems did: for each addition and each removal, in their
// order, whether it changed the list.
struct FilteringListChange {
    std::vector<bool> added;
    std::vector<bool> removed;
};

// Keeps a change of FilteringListInterface::ChangeItems, given what it did to the contents
// (usually: saves the list's document); false undoes it.
using FilteringListSave = std::function<bool(const FilteringListChange& done)>;

class FilteringListInterface {
public:
    virtual ~FilteringListInterface() = default;

    // A driver session has started: first every list withdraws from the driver what it owes it
    // (WithdrawOwed: what it took out of its document and a death or a stop kept from the
    // driver, less what it holds), then every list pushes what it holds (OnSessionStarted: a
    // user path list the statuses of its paths, the exclusion list its exclusions). Other lists
    // do nothing.
    virtual void WithdrawOwed() = 0;
    virtual void OnSessionStarted() = 0;
    // Paths, names, or hashes as 40 upper-case hexadecimal digits; in no particular order.
    virtual std::vector<std::wstring> GetItems() = 0;
    // Paths with their reasons (path lists only; others give nothing).
    virtual std::vector<FilteringListItemWithReason> GetItemsWithReason() = 0;
    virtual FilteringListColour GetColour() const = 0;
    virtual FilteringListKind GetKind() const = 0;
    virtual FilteringListScope GetScope() const = 0;
    // One more than the number of lists built before this one in the process.
    virtual std::int32_t GetId() const = 0;
    // A path, or a hash as 40 hexadecimal digits (hash lists throw on another text); `reason` may
    // be null. True when the item was not listed yet.
    virtual bool AddItem(const std::wstring& item, const std::optional<Cfg::FilterReason>* reason) = 0;
    // A connection name: host or address, backslash, account (domain, backslash, user).
    virtual bool AddConnection(const std::wstring& name) = 0;
    // True when the item was listed.
    virtual bool RemoveItem(const std::wstring& item) = 0;
    // Many items as one change: each addition (a path with its reason, or a connection name,
    // whose reason plays no part), then each removal, each taken as AddItem or AddConnection and
    // RemoveItem take it, statistics included. What the change sets in the driver goes out as
    // one list of each kind, not item by item, so that a change of many items costs the caller
    // about as much as their number. Lists that take no changes answer false for every item.
    // `save` (when given) runs once the contents are changed and before anything reaches the
    // driver or the statistics: when it answers false (or throws) the contents are put back and
    // nothing is sent, so the driver takes a change only once its document is kept.
    virtual FilteringListChange ChangeItems(const std::vector<FilteringListItemWithReason>& additions,
                                            const std::vector<std::wstring>& removals,
                                            const FilteringListSave& save) = 0;
    virtual void Clear() = 0;
    virtual std::size_t GetSize() = 0;
    virtual bool ContainsConnection(const ConnectionInfo& connection) = 0;
    // `reason` may be null; only the signature list writes it, also when it answers false.
    virtual bool Contains(const ProcessInfo& process, boost::optional<Protection::MonitoredReason>* reason) = 0;
    // Whether a listed path mask matches the path (path lists), or the hash text is listed.
    virtual bool Find(const std::wstring& path) = 0;
    virtual void Accept(FilteringListVisitor& visitor) = 0;
};

}  // namespace Morvane::Dravik::Tervalis
