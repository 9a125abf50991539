/*
 * Turns each call of the collector interface into text and does nothing else with it. The
 * overrides convert their arguments with N, Id and Text and pass them to Record, which joins them
 * into a line and appends it to calls_. Tests read the lines back through Calls, in the order in
 * which they were appended.
 */
#pragma once

// Test double of AnalyticsCollectorInterface: records every call as one line of text.
//
//   Metrics::Testing::RecordingAnalyticsCollector analytics;
//   ... the code under test ...
//   EXPECT_EQ(analytics.Calls(), (std::vector<std::string>{"RegisterSuspiciousProcess 5 7 1 2 1500",
//                                                          "RegisterSendRealTimeEvent 5"}));
//
// Lines: the operation's name, then its arguments in order, separated by blanks: a process as
// its internal id, flags as 0 or 1, a list of files as its count, texts in UTF-8, rule
// telemetry as its rule id. Any thread may call it.

#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "common/identity/ProcessInfo.h"
#include "contracts/metrics/AnalyticsCollectorInterface.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Dravik::Tervalis::Metrics::Testing {

class RecordingAnalyticsCollector : public AnalyticsCollectorInterface {
public:
    using Telemetry = CryptominingProtection::Rules::RuleTelemetry;

    // Start and Stop only leave their names. Calls made before Start or after Stop are recorded
    // like the others.
    void Start() override { Record("Start", {}); }
    void Stop() override { Record("Stop", {}); }
    void RegisterRealTimeEvent(const ProcessInfo& process, std::int32_t detectionKind,
                               std::uint64_t detectionTimeframe, std::vector<std::wstring> modifiedFiles) override
    {
        // The timeframe comes before the file count here, while RegisterSuspiciousProcess writes
        // the count first. Process 7, kind 1, 1500 ms and two files give "RegisterRealTimeEvent 7
        // 1 1500 2".
        Record("RegisterRealTimeEvent", {Id(process), N(detectionKind), N(detectionTimeframe), N(modifiedFiles.size())});
    }
    void RegisterSuspiciousProcess(AlertId alertId, const ProcessInfo& process, std::int32_t detectionKind,
                                   std::vector<std::wstring> modifiedFiles, std::uint64_t detectionTimeframe) override
    {
        Record("RegisterSuspiciousProcess",
               {N(alertId), Id(process), N(detectionKind), N(modifiedFiles.size()), N(detectionTimeframe)});
    }
    void RegisterSuspiciousProcessAction(AlertId alertId, std::int32_t userAction) override
    {
        Record("RegisterSuspiciousProcessAction", {N(alertId), N(userAction)});
    }
    void RegisterFileRestore(Common::ProcessID<Common::InternalTag> process, bool success) override
    {
        // Receives the bare internal id instead of a ProcessInfo, yet writes the same number that
        // Id would.
        Record("RegisterFileRestore", {N(process.Value()), N(success ? 1 : 0)});
    }
    void RegisterSendRealTimeEvent(AlertId alertId) override { Record("RegisterSendRealTimeEvent", {N(alertId)}); }
    void RegisterCryptominingProtectionEvent(const ProcessInfo& process, Telemetry telemetry) override
    {
        // Of the telemetry only the rule id reaches the line, so two calls that differ in other
        // fields look the same to a test.
        Record("RegisterCryptominingProtectionEvent", {Id(process), N(telemetry.RuleID)});
    }
    void RegisterSuspectedCryptominer(AlertId alertId, const ProcessInfo& process, Telemetry telemetry) override
    {
        Record("RegisterSuspectedCryptominer", {N(alertId), Id(process), N(telemetry.RuleID)});
    }
    void RegisterSuspiciousCryptominerAction(AlertId alertId, std::int32_t userAction) override
    {
        Record("RegisterSuspiciousCryptominerAction", {N(alertId), N(userAction)});
    }
    void SendCryptominingProtectionEvent(AlertId alertId) override
    {
        Record("SendCryptominingProtectionEvent", {N(alertId)});
    }
    void RegisterBackupArchiveAccess(const ProcessInfo& process, const std::wstring& archivePath) override
    {
        // The path is neither quoted nor escaped, so blanks inside it look like the blanks between
        // arguments.
        Record("RegisterBackupArchiveAccess", {Id(process), Text(archivePath)});
    }
    void RegisterProcessAccess(const ProcessInfo& process, bool allowed) override
    {
        Record("RegisterProcessAccess", {Id(process), N(allowed ? 1 : 0)});
    }
    void RegisterRegistryAccess(const ProcessInfo& process, bool allowed, const std::wstring& registryPath) override
    {
        Record("RegisterRegistryAccess", {Id(process), N(allowed ? 1 : 0), Text(registryPath)});
    }
    void RegisterSelfDefenseAccess(const ProcessInfo& process, bool flag, const std::wstring& text) override
    {
        Record("RegisterSelfDefenseAccess", {Id(process), N(flag ? 1 : 0), Text(text)});
    }

    // Returns a copy made under the lock, so a test can go through it while other threads go on
    // recording.
    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Takes the types std::to_string accepts and writes plain decimal digits without padding,
    // which expected lines must match.
    template <class T>
    static std::string N(T number)
    {
        return std::to_string(number);
    }
    static std::string Id(const ProcessInfo& process) { return N(process.internalId.Value()); }
    static std::string Text(const std::wstring& text) { return Platform::Text::WideToUtf8(text); }

    // Puts one blank before each argument: "RegisterFileRestore" with "7" and "1" becomes
    // "RegisterFileRestore 7 1". An empty list leaves the bare name, and an empty text still adds
    // its blank, so the line then ends in one.
    void Record(const char* operation, std::initializer_list<std::string> arguments)
    {
        std::string line = operation;
        for (const auto& argument : arguments) {
            line += " " + argument;
        }
        // The line is complete before the lock is taken, so lines of different threads cannot mix,
        // and their order is the order in which the threads got the lock.
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
    }

    // Mutable because Calls is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace Morvane::Dravik::Tervalis::Metrics::Testing
