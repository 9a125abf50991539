#pragma once

// A user's black or white list of remote connections ("User Black Connection", "User White
// Connection"), fed by a connection list document. A name is the peer's host name or address,
// a backslash and the remote account (domain, backslash, user): "fileserver\CORP\alice" or
// "10.0.0.7\CORP\alice". Every change is pushed to the driver as the name's trust status.
//
//   ConnectionFilteringList black(L"User Black Connection", FilteringListColour::Black, TrustStatus::BlackListed,
//                                 statistics, processMonitor, suspiciousProcesses);
//   black.AddConnection(L"fileserver\\CORP\\alice");
//   black.ContainsConnection(connection);     // by host form first, then by address form
//
// A connection without an account is never listed. Removing a name tells the driver status 0
// for it and makes the suspicious-process manager forget the connection the driver knows by
// that name. Threads: as FilteringList.h.

#include "updates/filtering/FilteringList.h"
#include "updates/filtering/Fnv1aHash.h"

#include "config/types/FilteringList.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "contracts/protection/processmonitor/ProcessMonitorInterface.h"
#include "contracts/detection/SuspiciousProcessManagerInterface.h"
#include "contracts/updates/UpdatableInterface.h"

#include <memory>
#include <unordered_set>

namespace Morvane::Dravik::Tervalis {

class ConnectionFilteringList final : public FilteringList, public UpdatableInterface<Cfg::ConnectionFilteringList> {
public:
    // The collaborators outlive the list.
    ConnectionFilteringList(std::wstring name, FilteringListColour colour, Protection::TrustStatus trustStatus,
                            Metrics::StatisticsCollectorInterface& statistics,
                            Protection::ProcessMonitorInterface& processMonitor,
                            Detection::SuspiciousProcessManagerInterface& suspiciousProcesses);

    std::vector<std::wstring> GetItems() override;
    bool AddConnection(const std::wstring& name) override;
    bool RemoveItem(const std::wstring& name) override;
    // As AddConnection and RemoveItem, with the statuses of the names it lists and then of those
    // it unlists sent as one list each (ProcessMonitorInterface::SetConnectionTrustStatusByNameList)
    // and statistics events for the first EventsPerChange names changed, once `save` kept the
    // change.
    FilteringListChange ChangeItems(const std::vector<FilteringListItemWithReason>& additions,
                                    const std::vector<std::wstring>& removals, const FilteringListSave& save) override;
    void Clear() override;
    std::size_t GetSize() override;
    bool ContainsConnection(const ConnectionInfo& connection) override;
    void Accept(FilteringListVisitor& visitor) override;

    void Update(std::shared_ptr<Cfg::ConnectionFilteringList> previous,
                std::shared_ptr<Cfg::ConnectionFilteringList> current) override;

private:
    // The contents alone.
    bool InsertContents(const std::wstring& name);
    bool EraseContents(const std::wstring& name);
    // The contents and the driver, one name.
    bool InsertName(const std::wstring& name);
    bool EraseName(const std::wstring& name);
    // Empties the contents and gives what they held.
    std::vector<std::wstring> TakeNames();
    // The driver gets the statuses of the names listed and then of those unlisted, one list each
    // (a line per list, not per name), and the suspicious-process manager forgets the
    // connections of the unlisted ones.
    void SendNames(const std::vector<std::wstring>& listed, const std::vector<std::wstring>& unlisted);
    // The driver forgets the name, the suspicious-process manager its connection.
    void Forget(const std::wstring& name);
    // The suspicious-process manager forgets the connection the driver knows by the name.
    void ForgetSuspicion(const std::wstring& name);
    void RecordStatistics(Statistics::ListStatus status, const std::wstring& name);

    std::shared_ptr<const Cfg::ConnectionFilteringList> document_;
    std::unordered_set<std::wstring, Fnv1aHash> names_;
    Metrics::StatisticsCollectorInterface& statistics_;
    Protection::ProcessMonitorInterface& processMonitor_;
    const Protection::TrustStatus trustStatus_;
    Detection::SuspiciousProcessManagerInterface& suspiciousProcesses_;
};

}  // namespace Morvane::Dravik::Tervalis
