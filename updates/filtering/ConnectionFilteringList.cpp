/*
 * Keeps a set of connection names and mirrors each change of it to the process monitor as a trust
 * status. A change holds changes_ from start to end, so the set and the statuses sent move in the
 * same order; contents_ is taken inside it, just for the moment the set is read or written, so
 * lookups don't wait for the driver or a save. Single edits pass through InsertName and EraseName,
 * while batches and document updates collect the names that really changed and hand them to
 * SendNames. Contents change first, then the driver is told.
 */
#include "updates/filtering/ConnectionFilteringList.h"

#include "common/logging/Logger.h"
#include "platform/text/TextConversion.h"
#include "updates/filtering/DocumentDifference.h"
#include "updates/filtering/FilteringListVisitor.h"

namespace Morvane::Dravik::Tervalis {

// Nothing here checks colour against trustStatus, so the caller must pass a matching pair:
// trustStatus is what the driver gets for listed names, while colour picks the statistics list
// type.
ConnectionFilteringList::ConnectionFilteringList(std::wstring name, FilteringListColour colour,
                                                 Protection::TrustStatus trustStatus,
                                                 Metrics::StatisticsCollectorInterface& statistics,
                                                 Protection::ProcessMonitorInterface& processMonitor,
                                                 Detection::SuspiciousProcessManagerInterface& suspiciousProcesses)
    : FilteringList(std::move(name), colour, FilteringListKind::PathOrConnection, FilteringListScope::Connection),
      statistics_(statistics),
      processMonitor_(processMonitor),
      trustStatus_(trustStatus),
      suspiciousProcesses_(suspiciousProcesses)
{
}

// Returns a copy, in the set's unspecified order, so the caller can walk it without a lock.
std::vector<std::wstring> ConnectionFilteringList::GetItems()
{
    std::shared_lock lock(contents_);
    return {names_.begin(), names_.end()};
}

// False for an empty or already listed name; then neither the driver nor the statistics hear of
// it.
bool ConnectionFilteringList::AddConnection(const std::wstring& name)
{
    std::lock_guard change(changes_);
    if (!InsertName(name)) {
        return false;
    }
    RecordStatistics(Statistics::ListStatus::ADDED, name);
    return true;
}

bool ConnectionFilteringList::RemoveItem(const std::wstring& name)
{
    std::lock_guard change(changes_);
    if (!EraseName(name)) {
        return false;
    }
    RecordStatistics(Statistics::ListStatus::REMOVED, name);
    return true;
}

FilteringListChange ConnectionFilteringList::ChangeItems(const std::vector<FilteringListItemWithReason>& additions,
                                                         const std::vector<std::wstring>& removals,
                                                         const FilteringListSave& save)
{
    std::lock_guard change(changes_);
    FilteringListChange done;
    done.added.reserve(additions.size());
    done.removed.reserve(removals.size());
    std::vector<std::wstring> listed;
    std::vector<std::wstring> unlisted;
    // done.added stays parallel to additions. For a new name given twice it holds true, false, and
    // listed gets the name once, so undo and the driver see it once.
    for (const auto& addition : additions) {
        done.added.push_back(InsertContents(addition.first));
        if (done.added.back()) {
            listed.push_back(addition.first);
        }
    }
    for (const std::wstring& name : removals) {
        done.removed.push_back(EraseContents(name));
        if (done.removed.back()) {
            unlisted.push_back(name);
        }
    }
    // Just the contents need restoring, as the driver and statistics are told only after the save.
    // The order matters: a new name both added and removed by this change is in both lists, so it
    // is put back first and then erased, ending unlisted as it began. The other way round it would
    // stay listed.
    const auto undo = [&] {
        for (const std::wstring& name : unlisted) {
            InsertContents(name);
        }
        // What the change added was not listed before, also when it then removed it.
        for (const std::wstring& name : listed) {
            EraseContents(name);
        }
    };
    bool saved = true;
    try {
        // Without a save function the change counts as saved.
        saved = !save || save(done);
    } catch (...) {
        undo();
        throw;
    }
    if (!saved) {
        undo();
        return done;
    }
    // The increment runs for names past the limit too, so changed ends as the total. With a limit
    // of 3, two listed and four unlisted names give two ADDED events, one REMOVED, and a total of
    // 6.
    std::size_t changed = 0;
    for (const std::wstring& name : listed) {
        if (changed++ < EventsPerChange) {
            RecordStatistics(Statistics::ListStatus::ADDED, name);
        }
    }
    for (const std::wstring& name : unlisted) {
        if (changed++ < EventsPerChange) {
            RecordStatistics(Statistics::ListStatus::REMOVED, name);
        }
    }
    SendNames(listed, unlisted);
    LogEventsLeftOut(changed);
    return done;
}

// Listed names go first, so a name in both lists ends as NotTrusted, matching the contents.
// Suspicions are cleared before that status is sent, because ForgetSuspicion finds the connection
// through the driver's knowledge of the name.
void ConnectionFilteringList::SendNames(const std::vector<std::wstring>& listed, const std::vector<std::wstring>& unlisted)
{
    if (!listed.empty()) {
        processMonitor_.SetConnectionTrustStatusByNameList(listed, trustStatus_);
    }
    for (const std::wstring& name : unlisted) {
        ForgetSuspicion(name);
    }
    if (!unlisted.empty()) {
        processMonitor_.SetConnectionTrustStatusByNameList(unlisted, Protection::TrustStatus::NotTrusted);
    }
}

void ConnectionFilteringList::Clear()
{
    std::lock_guard change(changes_);
    SendNames({}, TakeNames());
}

std::size_t ConnectionFilteringList::GetSize()
{
    std::shared_lock lock(contents_);
    return names_.size();
}

bool ConnectionFilteringList::ContainsConnection(const ConnectionInfo& connection)
{
    if (!connection.accountName) {
        return false;
    }
    const std::wstring account = L"\\" + *connection.accountName;
    std::shared_lock lock(contents_);
    return (connection.hostName && names_.contains(*connection.hostName + account)) ||
           names_.contains(connection.address + account);
}

void ConnectionFilteringList::Accept(FilteringListVisitor& visitor)
{
    visitor.Visit(*this);
}

void ConnectionFilteringList::Update(std::shared_ptr<Cfg::ConnectionFilteringList> previous,
                                     std::shared_ptr<Cfg::ConnectionFilteringList> current)
{
    std::lock_guard change(changes_);
    LOG_INFO << "Updating configuration of '" << NameForLog() << "'";
    {
        std::unique_lock lock(contents_);
        document_ = current;
    }
    std::vector<std::wstring> listed;
    std::vector<std::wstring> unlisted;
    // Only the difference between the documents is applied, so a name added by hand that neither
    // document holds stays listed. A null current document empties the whole list, such names
    // included.
    ApplyDocumentItems(
        previous ? &previous->Connection : nullptr, current ? &current->Connection : nullptr,
        [](const std::string& name) -> const std::string& { return name; },
        [&](const std::string& name) {
            std::wstring wide = Platform::Text::Utf8ToWide(name);
            // A name already listed, perhaps by hand, is not sent to the driver again.
            if (InsertContents(wide)) {
                listed.push_back(std::move(wide));
            }
        },
        [&](const std::string& name) {
            std::wstring wide = Platform::Text::Utf8ToWide(name);
            if (EraseContents(wide)) {
                unlisted.push_back(std::move(wide));
            }
        },
        [&] { unlisted = TakeNames(); });
    SendNames(listed, unlisted);
}

// Takes contents_ itself, so the caller must not hold it. The result tells whether the set
// changed, which decides if anyone else is told.
bool ConnectionFilteringList::InsertContents(const std::wstring& name)
{
    if (name.empty()) {
        return false;
    }
    std::unique_lock lock(contents_);
    return names_.insert(name).second;
}

bool ConnectionFilteringList::EraseContents(const std::wstring& name)
{
    std::unique_lock lock(contents_);
    return names_.erase(name) != 0;
}

bool ConnectionFilteringList::InsertName(const std::wstring& name)
{
    if (!InsertContents(name)) {
        return false;
    }
    processMonitor_.SetConnectionTrustStatusByName(name, trustStatus_);
    return true;
}

bool ConnectionFilteringList::EraseName(const std::wstring& name)
{
    if (!EraseContents(name)) {
        return false;
    }
    Forget(name);
    return true;
}

// Swapping keeps the exclusive lock short: the names are copied out after it is released, while
// readers already see an empty list.
std::vector<std::wstring> ConnectionFilteringList::TakeNames()
{
    std::unordered_set<std::wstring, Fnv1aHash> cleared;
    {
        std::unique_lock lock(contents_);
        cleared.swap(names_);
    }
    return {cleared.begin(), cleared.end()};
}

void ConnectionFilteringList::Forget(const std::wstring& name)
{
    ForgetSuspicion(name);
    processMonitor_.SetConnectionTrustStatusByName(name, Protection::TrustStatus::NotTrusted);
}

void ConnectionFilteringList::ForgetSuspicion(const std::wstring& name)
{
    // When the driver knows no connection by this name there is nothing to unmark. Otherwise the
    // id is the one field filled in for the manager.
    if (const std::optional<std::uint64_t> id = processMonitor_.FindConnectionId(name)) {
        ConnectionInfo connection;
        connection.connectionId = *id;
        suspiciousProcesses_.UnmarkSuspiciousConnection(connection);
    }
}

// Every colour other than White is recorded as BLACK.
void ConnectionFilteringList::RecordStatistics(Statistics::ListStatus status, const std::wstring& name)
{
    statistics_.RegisterEventList(
        GetColour() == FilteringListColour::White ? Statistics::ListType::WHITE : Statistics::ListType::BLACK, status, name,
        std::nullopt);
}

}  // namespace Morvane::Dravik::Tervalis
