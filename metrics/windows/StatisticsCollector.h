#pragma once

// The statistics collector of the service: owns the statistics document and its serializer,
// samples the driver session's counts for the graphs and saves the document on a timer when it
// changed. Registrations and both timer tasks run on the "statistics" executor; one
// reader/writer lock guards the state.
//
//   StatisticsCollector collector(executor, posixTime, session, std::move(serializer),
//                                 std::move(graphTimer), graphInterval,
//                                 std::move(serializationTimer), serializationInterval);
//
// A save that fails leaves the document marked as changed, so the next timer run or the final
// save tries again.

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <shared_mutex>
#include <unordered_set>

#include "common/async/ExecutorInterface.h"
#include "common/async/TimerInterface.h"
#include "common/time/PosixTimeInterface.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "metrics/StatisticsSerializerInterface.h"
#include "contracts/protection/session/SessionInterface.h"

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

class StatisticsCollector final : public StatisticsCollectorInterface {
public:
    static constexpr std::size_t MaxGraphNodes = 200;

    StatisticsCollector(Async::ExecutorInterface& executor, const Common::PosixTimeInterface& time,
                        std::shared_ptr<Protection::SessionInterface> session,
                        std::unique_ptr<StatisticsSerializerInterface> serializer,
                        std::unique_ptr<Async::TimerInterface> graphTimer, std::chrono::nanoseconds graphInterval,
                        std::unique_ptr<Async::TimerInterface> serializationTimer,
                        std::chrono::nanoseconds serializationInterval);
    ~StatisticsCollector() override;

    void SerializeStatistics() override;
    void OnSessionDeleted() override;

    void RegisterEventList(Statistics::ListType listType, Statistics::ListStatus status, const std::wstring& path,
                           std::optional<Cfg::FilterReason> reason) override;
    void RegisterEventRecovery(std::vector<Statistics::AffectedFile> affectedFiles) override;
    void RegisterEventSelfDefense(Statistics::SelfDefenseType type, const std::wstring& processPath,
                                  const std::optional<std::wstring>& script,
                                  const std::optional<std::wstring>& affectedPath, bool isInterpreter) override;
    void RegisterEventSettings(Statistics::SettingsName name, Statistics::SettingsStatus status) override;
    void RegisterEventSuspiciousConnection(Statistics::EventResult result, const std::wstring& ipAddress,
                                           const std::wstring& sid, const std::optional<std::wstring>& hostname,
                                           const std::optional<std::wstring>& accountName) override;
    void RegisterEventSuspiciousProcess(Statistics::EventResult result, const std::wstring& path,
                                        const std::optional<std::wstring>& script, bool isInterpreter) override;
    void RegisterEventSuspectedCryptominer(Statistics::EventResult result, const std::wstring& path,
                                           const std::optional<std::wstring>& script, bool isInterpreter) override;

    void AddWatchedProcess(InternalProcessId process) override;
    void RemoveWatchedProcess(InternalProcessId process) override;

    std::uint64_t GetLifetimeBlockedProcessesCount() const override;
    std::uint64_t GetLifetimeTrustedProcessesCount() const override;
    std::uint64_t GetLifetimeRestoredFilesCount() const override;
    std::uint64_t GetEventsCount() const override;

    void VisitGraphs(std::optional<std::uint64_t> limit, const GraphsFunction& function) const override;
    void VisitWatchedProcesses(const ProcessFunction& function) const override;
    void VisitEventsBefore(std::uint64_t limit, std::uint64_t position, const EventFunction& function) const override;
    void VisitEventsAfter(std::uint64_t limit, std::uint64_t position, const EventFunction& function) const override;
    void VisitEventsWithOffset(std::uint64_t limit, std::uint64_t offset,
                               const EventFunction& function) const override;

private:
    void RegisterEventSelfDefenseHelper(Statistics::SelfDefenseType type, const std::string& processPath,
                                        const std::optional<std::string>& script,
                                        const std::optional<std::string>& affectedPath, bool isInterpreter);
    // Under the exclusive lock: numbers and times the event, notes it for the next graph node
    // and appends it.
    void AddEvent(std::unique_ptr<Statistics::Event> event, bool blocked);
    void Post(std::function<void()> task);
    template <class Kind>
    void RegisterProcessEvent(Statistics::EventResult result, const std::wstring& path,
                              const std::optional<std::wstring>& script, bool isInterpreter);
    // Positions high-1 down to low, newest first, under the shared lock.
    void VisitRange(std::uint64_t low, std::uint64_t high, const EventFunction& function) const;

    void SampleGraphs();
    void OnSerializationTimer();
    // Under the exclusive lock.
    void SaveIfChanged();

    Async::ExecutorInterface& executor_;
    const Common::PosixTimeInterface& time_;
    std::shared_ptr<Protection::SessionInterface> session_;
    std::unique_ptr<StatisticsSerializerInterface> serializer_;
    std::unique_ptr<Async::TimerInterface> graphTimer_;
    std::chrono::nanoseconds graphInterval_;
    std::unique_ptr<Async::TimerInterface> serializationTimer_;
    std::chrono::nanoseconds serializationInterval_;

    mutable std::shared_mutex lock_;
    NamespaceMap namespaceMapping_;
    std::unique_ptr<Statistics::Statistics> statistics_;
    std::unordered_set<InternalProcessId> watchedProcesses_;
    std::deque<GraphsNode> graphs_;
    std::list<std::uint64_t> pendingHistory_;
    std::list<std::uint64_t> pendingBlockedHistory_;
    // The document's Id at the last successful save; the document changed while they differ.
    std::int64_t lastSerializedId_ = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
