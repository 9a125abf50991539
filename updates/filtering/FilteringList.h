#pragma once

// What every runtime filtering list shares: its name, colour, kind and scope, its process-wide
// id, the answers of the operations its kind does not support, and the two locks of a list that
// keeps contents.
//
// Locks. `changes_` (recursive) is held by one change from its start until its consequences have
// been carried out, so that changes and their consequences follow one another in the same order;
// it is never taken by a question, and the same thread may take it again. `contents_` guards the
// contents and is held only while they are read or changed, never while anything outside the list
// is called: the trust status checker, the list manager and through them the other lists may be
// asked by the consequences of a change without waiting on a list that is changing too.

#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "contracts/protection/trust/MonitoredReason.h"
#include "contracts/updates/filtering/FilteringListInterface.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace Morvane::Dravik::Tervalis {

class FilteringList : public FilteringListInterface {
public:
    // The statistics events one ChangeItems records at most, one for each of the first items it
    // changes: the statistics collector's bound, which it also holds an older file to.
    static constexpr std::size_t EventsPerChange = Metrics::StatisticsCollectorInterface::ListEventsPerChange;

    const std::wstring& GetName() const { return name_; }
    FilteringListColour GetColour() const override { return colour_; }
    FilteringListKind GetKind() const override { return kind_; }
    FilteringListScope GetScope() const override { return scope_; }
    std::int32_t GetId() const override { return id_; }
    void Accept(FilteringListVisitor& visitor) override;

    // The unsupported forms: nothing, empty, false or 0; the membership questions throw
    // std::runtime_error("shouldn't be called").
    void WithdrawOwed() override {}
    void OnSessionStarted() override {}
    std::vector<std::wstring> GetItems() override { return {}; }
    std::vector<FilteringListItemWithReason> GetItemsWithReason() override { return {}; }
    bool AddItem(const std::wstring& item, const std::optional<Cfg::FilterReason>* reason) override;
    bool AddConnection(const std::wstring& name) override;
    bool RemoveItem(const std::wstring& item) override;
    // Item by item through AddItem (AddConnection for a connection list) and RemoveItem, with
    // `changes_` held throughout; a change that `save` refuses is undone item by item.
    FilteringListChange ChangeItems(const std::vector<FilteringListItemWithReason>& additions,
                                    const std::vector<std::wstring>& removals, const FilteringListSave& save) override;
    void Clear() override {}
    std::size_t GetSize() override { return 0; }
    bool ContainsConnection(const ConnectionInfo& connection) override;
    bool Contains(const ProcessInfo& process, boost::optional<Protection::MonitoredReason>* reason) override;
    bool Find(const std::wstring& path) override;

protected:
    FilteringList(std::wstring name, FilteringListColour colour, FilteringListKind kind, FilteringListScope scope);

    // The name as it goes into a log line: UTF-8, control characters escaped.
    std::string NameForLog() const;
    // Logs, when a change of `changed` items recorded fewer statistics events, how many it left out.
    void LogEventsLeftOut(std::size_t changed) const;
    [[noreturn]] static void ShouldNotBeCalled();

    mutable std::recursive_mutex changes_;
    mutable std::shared_mutex contents_;

private:
    const std::wstring name_;
    const FilteringListColour colour_;
    const FilteringListKind kind_;
    const FilteringListScope scope_;
    const std::int32_t id_;
};

}  // namespace Morvane::Dravik::Tervalis
