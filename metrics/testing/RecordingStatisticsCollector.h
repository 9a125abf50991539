#pragma once

// Test double of StatisticsCollectorInterface: records every call as one line of text, keeps
// the watched processes, and answers the counters, graphs and events from its public members.
//
//   auto collector = std::make_shared<Metrics::Testing::RecordingStatisticsCollector>();
//   collector->blockedProcesses = 3;
//   ... the code under test ...
//   EXPECT_EQ(collector->Calls(), (std::vector<std::string>{
//       "RegisterEventList WHITE ADDED C:\\a.exe CRYPTOMINER", "AddWatchedProcess 7"}));
//
// Lines: "RegisterEventList <type> <status> <path>[ <reason>]", "RegisterEventRecovery <files>",
// "RegisterEventSelfDefense <type> <process>[ script=<s>][ path=<p>][ interpreter]",
// "RegisterEventSettings <name> <status>", "RegisterEventSuspiciousConnection <result> <ip> <sid>
// [ host=<h>][ account=<a>]", "RegisterEventSuspiciousProcess|RegisterEventSuspectedCryptominer
// <result> <path>[ script=<s>][ interpreter]", "AddWatchedProcess <id>", "RemoveWatchedProcess
// <id>", "VisitGraphs[ <limit>]", "VisitEventsBefore|After|WithOffset <limit> <position>", and
// the bare names of the other operations. Texts are written as UTF-8. Registrations run at once,
// on the caller's thread. The walkers pass every event of `events` from the last to the first,
// whatever the bounds (unless boundedWalks is set); VisitGraphs passes `graphs` as they are.
// Any thread may call it; set the members before the code under test runs.

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/settings/SettingsEnum.h"
#include "config/xml/ClonePtr.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Dravik::Tervalis::Metrics::Testing {

class RecordingStatisticsCollector : public StatisticsCollectorInterface {
public:
    void SerializeStatistics() override { Record("SerializeStatistics"); }
    void OnSessionDeleted() override
    {
        Record("OnSessionDeleted");
        std::lock_guard lock(mutex_);
        watched_.clear();
    }

    void RegisterEventList(Statistics::ListType listType, Statistics::ListStatus status, const std::wstring& path,
                           std::optional<Cfg::FilterReason> reason) override
    {
        Record("RegisterEventList " + Text(listType) + " " + Text(status) + " " + Utf8(path) +
               (reason ? " " + Text(*reason) : ""));
    }
    void RegisterEventRecovery(std::vector<Statistics::AffectedFile> affectedFiles) override
    {
        std::string line = "RegisterEventRecovery";
        for (const auto& file : affectedFiles) {
            line += " " + file.Path + "=" + Text(file.Status);
        }
        Record(line);
    }
    void RegisterEventSelfDefense(Statistics::SelfDefenseType type, const std::wstring& processPath,
                                  const std::optional<std::wstring>& script,
                                  const std::optional<std::wstring>& affectedPath, bool isInterpreter) override
    {
        Record("RegisterEventSelfDefense " + Text(type) + " " + Utf8(processPath) + Optional(" script=", script) +
               Optional(" path=", affectedPath) + (isInterpreter ? " interpreter" : ""));
    }
    void RegisterEventSettings(Statistics::SettingsName name, Statistics::SettingsStatus status) override
    {
        Record("RegisterEventSettings " + Text(name) + " " + Text(status));
    }
    void RegisterEventSuspiciousConnection(Statistics::EventResult result, const std::wstring& ipAddress,
                                           const std::wstring& sid, const std::optional<std::wstring>& hostname,
                                           const std::optional<std::wstring>& accountName) override
    {
        Record("RegisterEventSuspiciousConnection " + Text(result) + " " + Utf8(ipAddress) + " " + Utf8(sid) +
               Optional(" host=", hostname) + Optional(" account=", accountName));
    }
    void RegisterEventSuspiciousProcess(Statistics::EventResult result, const std::wstring& path,
                                        const std::optional<std::wstring>& script, bool isInterpreter) override
    {
        RecordProcess("RegisterEventSuspiciousProcess", result, path, script, isInterpreter);
    }
    void RegisterEventSuspectedCryptominer(Statistics::EventResult result, const std::wstring& path,
                                           const std::optional<std::wstring>& script, bool isInterpreter) override
    {
        RecordProcess("RegisterEventSuspectedCryptominer", result, path, script, isInterpreter);
    }

    void AddWatchedProcess(InternalProcessId process) override
    {
        Record("AddWatchedProcess " + std::to_string(process.Value()));
        std::lock_guard lock(mutex_);
        watched_.insert(process.Value());
    }
    void RemoveWatchedProcess(InternalProcessId process) override
    {
        Record("RemoveWatchedProcess " + std::to_string(process.Value()));
        std::lock_guard lock(mutex_);
        watched_.erase(process.Value());
    }

    std::uint64_t GetLifetimeBlockedProcessesCount() const override
    {
        return Record("GetLifetimeBlockedProcessesCount"), blockedProcesses;
    }
    std::uint64_t GetLifetimeTrustedProcessesCount() const override
    {
        return Record("GetLifetimeTrustedProcessesCount"), trustedProcesses;
    }
    std::uint64_t GetLifetimeRestoredFilesCount() const override
    {
        return Record("GetLifetimeRestoredFilesCount"), restoredFiles;
    }
    std::uint64_t GetEventsCount() const override { return Record("GetEventsCount"), events.size(); }

    void VisitGraphs(std::optional<std::uint64_t> limit, const GraphsFunction& function) const override
    {
        Record("VisitGraphs" + (limit ? " " + std::to_string(*limit) : std::string()));
        for (const auto& node : graphs) {
            function(node);
        }
    }
    void VisitWatchedProcesses(const ProcessFunction& function) const override
    {
        Record("VisitWatchedProcesses");
        for (const auto id : WatchedProcesses()) {
            function(InternalProcessId(id));
        }
    }
    void VisitEventsBefore(std::uint64_t limit, std::uint64_t position, const EventFunction& function) const override
    {
        const std::uint64_t count = events.size();
        const bool inside = position <= count;
        Walk("VisitEventsBefore", limit, position, inside ? Lowered(position, limit) : 0, inside ? position : 0,
             function);
    }
    void VisitEventsAfter(std::uint64_t limit, std::uint64_t position, const EventFunction& function) const override
    {
        const std::uint64_t count = events.size();
        const bool inside = position < count;
        Walk("VisitEventsAfter", limit, position, inside ? position : 0,
             inside ? (limit < count - position ? position + limit : count) : 0, function);
    }
    void VisitEventsWithOffset(std::uint64_t limit, std::uint64_t offset, const EventFunction& function) const override
    {
        const std::uint64_t count = events.size();
        const bool inside = offset < count;
        Walk("VisitEventsWithOffset", limit, offset, inside ? Lowered(count - offset, limit) : 0,
             inside ? count - offset : 0, function);
    }

    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void ClearCalls()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // The watched processes in ascending order.
    std::vector<std::uint64_t> WatchedProcesses() const
    {
        std::lock_guard lock(mutex_);
        return {watched_.begin(), watched_.end()};
    }

    std::uint64_t blockedProcesses = 0;
    std::uint64_t trustedProcesses = 0;
    std::uint64_t restoredFiles = 0;
    std::deque<GraphsNode> graphs;
    // Oldest first, as the collector keeps them.
    std::vector<ClonePtr<Statistics::Event>> events;
    // When set, the event walkers visit the positions the statistics collector visits (newest
    // first, clamped to the stored events) instead of every event.
    bool boundedWalks = false;

private:
    template <class E>
    static std::string Text(E value)
    {
        return std::string(EnumToString(value));
    }
    static std::string Utf8(const std::wstring& text) { return Platform::Text::WideToUtf8(text); }
    static std::string Optional(const char* label, const std::optional<std::wstring>& text)
    {
        return text ? label + Utf8(*text) : std::string();
    }
    void RecordProcess(const char* name, Statistics::EventResult result, const std::wstring& path,
                       const std::optional<std::wstring>& script, bool isInterpreter)
    {
        Record(std::string(name) + " " + Text(result) + " " + Utf8(path) + Optional(" script=", script) +
               (isInterpreter ? " interpreter" : ""));
    }
    static std::uint64_t Lowered(std::uint64_t high, std::uint64_t limit) { return high > limit ? high - limit : 0; }
    // Passes the events at positions high - 1 down to low, or every event unless boundedWalks.
    void Walk(const char* name, std::uint64_t limit, std::uint64_t at, std::uint64_t low, std::uint64_t high,
              const EventFunction& function) const
    {
        Record(std::string(name) + " " + std::to_string(limit) + " " + std::to_string(at));
        if (!boundedWalks) {
            low = 0;
            high = events.size();
        }
        for (std::uint64_t position = high; position > low; --position) {
            function(*events[position - 1]);
        }
    }
    void Record(std::string call) const
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
    std::set<std::uint64_t> watched_;
};

}  // namespace Morvane::Dravik::Tervalis::Metrics::Testing
