/*
 * Gives runtime filtering lists their identity and default answers, and runs a change of many
 * items as one step. ChangeItems calls the virtual add and remove operations, so a derived class
 * supplies the real work, and their results, kept in the order of the inputs, drive both the save
 * and the undo.
 */
#include "updates/filtering/FilteringList.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "updates/filtering/FilteringListVisitor.h"

#include <atomic>
#include <stdexcept>

namespace Morvane::Dravik::Tervalis {
namespace {

// fetch_add returns the value before the addition, so the first list gets id 1, and lists built on
// different threads still get different ids.
std::atomic<std::int32_t> listsBuilt{0};

}  // namespace

FilteringList::FilteringList(std::wstring name, FilteringListColour colour, FilteringListKind kind,
                             FilteringListScope scope)
    : name_(std::move(name)), colour_(colour), kind_(kind), scope_(scope), id_(listsBuilt.fetch_add(1) + 1)
{
}

void FilteringList::Accept(FilteringListVisitor& visitor)
{
    // Here `*this` is a FilteringList, which picks that overload; a derived class needs its own
    // Accept to be visited as itself.
    visitor.Visit(*this);
}

bool FilteringList::AddItem(const std::wstring& /*item*/, const std::optional<Cfg::FilterReason>* /*reason*/)
{
    return false;
}

bool FilteringList::AddConnection(const std::wstring& /*name*/)
{
    return false;
}

bool FilteringList::RemoveItem(const std::wstring& /*item*/)
{
    return false;
}

FilteringListChange FilteringList::ChangeItems(const std::vector<FilteringListItemWithReason>& additions,
                                               const std::vector<std::wstring>& removals, const FilteringListSave& save)
{
    // Overrides such as HashFilteringList::AddItem lock this mutex again on the same thread, which
    // is why it has to be recursive.
    std::lock_guard change(changes_);
    FilteringListChange done;
    done.added.reserve(additions.size());
    done.removed.reserve(removals.size());
    const auto add = [&](const std::wstring& item, const std::optional<Cfg::FilterReason>& reason) {
        return GetScope() == FilteringListScope::Connection ? AddConnection(item) : AddItem(item, &reason);
    };
    for (const auto& [item, reason] : additions) {
        done.added.push_back(add(item, reason));
    }
    for (const std::wstring& item : removals) {
        done.removed.push_back(RemoveItem(item));
    }
    // An empty `save` counts as consent.
    if (save && !save(done)) {
        // Undone backwards, removals before additions. If unlisted A is both added and removed,
        // the undo adds it back and then removes it, leaving it unlisted as before; the other
        // order would leave it listed.
        for (std::size_t i = removals.size(); i-- > 0;) {
            if (done.removed[i]) {
                add(removals[i], std::nullopt);
            }
        }
        for (std::size_t i = additions.size(); i-- > 0;) {
            if (done.added[i]) {
                RemoveItem(additions[i].first);
            }
        }
    }
    return done;
}

bool FilteringList::ContainsConnection(const ConnectionInfo& /*connection*/)
{
    ShouldNotBeCalled();
}

bool FilteringList::Contains(const ProcessInfo& /*process*/, boost::optional<Protection::MonitoredReason>* /*reason*/)
{
    ShouldNotBeCalled();
}

bool FilteringList::Find(const std::wstring& /*path*/)
{
    ShouldNotBeCalled();
}

std::string FilteringList::NameForLog() const
{
    return Common::Windows::EscapedUtf8(name_);
}

void FilteringList::LogEventsLeftOut(std::size_t changed) const
{
    if (changed > EventsPerChange) {
        LOG_INFO << "Changed " << changed << " items of " << NameForLog() << " at once; the statistics record the first "
                 << EventsPerChange;
    }
}

void FilteringList::ShouldNotBeCalled()
{
    throw std::runtime_error("shouldn't be called");
}

}  // namespace Morvane::Dravik::Tervalis
