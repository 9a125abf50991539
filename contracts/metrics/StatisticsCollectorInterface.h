#pragma once

// The service's protection history: the statistics events with their lifetime counters and
// history pages, the graph series sampled from the driver session, and the set of processes
// the driver watches.
//
//   collector.RegisterEventSettings(SettingsName::FILE_PROTECTION, SettingsStatus::ENABLED);  // posted
//   collector.VisitEventsWithOffset(20, 0, [&](const Statistics::Event& event) { ... });       // newest 20
//   collector.SerializeStatistics();                                                           // at stop
//
// The Register operations except RegisterEventRecovery copy their arguments into a task of the
// collector's executor and return at once; the event gets the time at which the task runs. The
// other operations run on the caller's thread. The visit functions run under the collector's
// shared lock and must not call the collector's changing operations.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "common/identity/ProcessID.h"
#include "config/statistics/Event.h"
#include "config/statistics/StatisticsEnums.h"
#include "config/types/FilteringList.h"

namespace Morvane::Dravik::Tervalis::Metrics {

class StatisticsCollectorInterface {
public:
    using InternalProcessId = Common::ProcessID<Common::InternalTag>;

    // One graph sample: the driver's counts at the sample and the events registered since the
    // previous sample.
    struct GraphsNode {
        std::uint64_t totalProcesses = 0;
        std::uint64_t watchedProcesses = 0;
        std::uint64_t protectedFiles = 0;
        std::list<std::uint64_t> history;
        std::list<std::uint64_t> historyBlocked;

        friend bool operator==(const GraphsNode&, const GraphsNode&) = default;
    };

    using EventFunction = std::function<void(const Statistics::Event&)>;
    using GraphsFunction = std::function<void(const GraphsNode&)>;
    using ProcessFunction = std::function<void(InternalProcessId)>;

    // The list events one change of a filtering list records at most: one for each of the first
    // items it changes, so that a change of many items never makes the statistics file, which
    // each start reads and each stop writes, grow by as many events.
    static constexpr std::size_t ListEventsPerChange = 100;

    virtual ~StatisticsCollectorInterface() = default;

    // The final save: stops both timers, then writes the document if it changed.
    virtual void SerializeStatistics() = 0;
    // Empties the graph series and the watched processes; events and counters stay.
    virtual void OnSessionDeleted() = 0;

    virtual void RegisterEventList(Statistics::ListType listType, Statistics::ListStatus status,
                                   const std::wstring& path, std::optional<Cfg::FilterReason> reason) = 0;
    virtual void RegisterEventRecovery(std::vector<Statistics::AffectedFile> affectedFiles) = 0;
    // A repeated attempt (same type, process, script and interpreter flag as the last event)
    // only adds its affected path to that event.
    virtual void RegisterEventSelfDefense(Statistics::SelfDefenseType type, const std::wstring& processPath,
                                          const std::optional<std::wstring>& script,
                                          const std::optional<std::wstring>& affectedPath, bool isInterpreter) = 0;
    virtual void RegisterEventSettings(Statistics::SettingsName name, Statistics::SettingsStatus status) = 0;
    virtual void RegisterEventSuspiciousConnection(Statistics::EventResult result, const std::wstring& ipAddress,
                                                   const std::wstring& sid, const std::optional<std::wstring>& hostname,
                                                   const std::optional<std::wstring>& accountName) = 0;
    virtual void RegisterEventSuspiciousProcess(Statistics::EventResult result, const std::wstring& path,
                                                const std::optional<std::wstring>& script, bool isInterpreter) = 0;
    virtual void RegisterEventSuspectedCryptominer(Statistics::EventResult result, const std::wstring& path,
                                                   const std::optional<std::wstring>& script, bool isInterpreter) = 0;

    virtual void AddWatchedProcess(InternalProcessId process) = 0;
    virtual void RemoveWatchedProcess(InternalProcessId process) = 0;

    virtual std::uint64_t GetLifetimeBlockedProcessesCount() const = 0;
    virtual std::uint64_t GetLifetimeTrustedProcessesCount() const = 0;
    virtual std::uint64_t GetLifetimeRestoredFilesCount() const = 0;
    virtual std::uint64_t GetEventsCount() const = 0;

    // Oldest first; with a limit, only the newest `limit` nodes.
    virtual void VisitGraphs(std::optional<std::uint64_t> limit, const GraphsFunction& function) const = 0;
    virtual void VisitWatchedProcesses(const ProcessFunction& function) const = 0;

    // The walkers pass events newest first. Positions count from 0 in registration order (an
    // event's position is its Id). Before: up to `limit` events below `position`. After: up to
    // `limit` events from `position` on. WithOffset: up to `limit` events before the `offset`
    // newest ones. A position or offset at or past the number of events gives nothing (Before
    // accepts the number itself).
    virtual void VisitEventsBefore(std::uint64_t limit, std::uint64_t position,
                                   const EventFunction& function) const = 0;
    virtual void VisitEventsAfter(std::uint64_t limit, std::uint64_t position, const EventFunction& function) const = 0;
    virtual void VisitEventsWithOffset(std::uint64_t limit, std::uint64_t offset,
                                       const EventFunction& function) const = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Metrics
