#pragma once

// Test double of SuspiciousProcessManagerInterface: records every call as one line of text,
// keeps the marks the calls make and answers the questions from them.
//
//   Detection::Testing::RecordingSuspiciousProcessManager manager;
//   ... the code under test ...
//   EXPECT_EQ(manager.Calls(), (std::vector<std::string>{"MarkSuspiciousProcess 5 1 1 4 1200"}));
//
// Lines: the operation's name, then its arguments in order, separated by blanks: a process as
// its internal id, a connection as its connection id, context flags, kinds and heuristic types
// as numbers, an empty result as "--", injectors as "[3 4]", a rule as its id, paths in UTF-8.
// Marks enter the sets (an injected-code process mark does not, as in the manager), unmarks
// and OnSessionDeleted leave them; a marked process's heuristic is the one it was marked with.
// Any thread may call it.

#include "contracts/detection/SuspiciousProcessManagerInterface.h"
#include "platform/text/TextConversion.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::Testing {

class RecordingSuspiciousProcessManager : public SuspiciousProcessManagerInterface {
public:
    bool IsSuspiciousProcess(const ProcessInfo& process) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("IsSuspiciousProcess " + Id(process));
        return processes_.contains(process.internalId.Value());
    }
    // Recorded "HeldProcessRan <id> <path>"; true for a process named in held.
    bool HeldProcessRan(const ProcessInfo& process, const std::wstring& path) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("HeldProcessRan " + Id(process) + " " + Platform::Text::WideToUtf8(path));
        return held.contains(process.internalId.Value());
    }
    bool IsSuspiciousConnection(const ConnectionInfo& connection) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("IsSuspiciousConnection " + Id(connection));
        return connections_.contains(connection.connectionId);
    }
    bool IsSuspectedCryptominer(const ProcessInfo& process) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("IsSuspectedCryptominer " + Id(process));
        return miners_.contains(process.internalId.Value());
    }
    std::optional<HeuristicType> FindSuspiciousProcess(const ProcessInfo& process) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("FindSuspiciousProcess " + Id(process));
        const auto found = processes_.find(process.internalId.Value());
        return found == processes_.end() ? std::nullopt : found->second;
    }
    void MarkSuspiciousConnection(const ConnectionInfo& connection, DetectionEventKind kind,
                                  const HeuristicResult& result, std::uint64_t elapsedMilliseconds) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("MarkSuspiciousConnection " + Id(connection) + " " + Text(kind) + " " + Text(result) + " " +
                         std::to_string(elapsedMilliseconds));
        connections_.insert(connection.connectionId);
    }
    void MarkSuspiciousProcess(const ProcessInfo& process, const Flags<4, FileIOContext>& context,
                               DetectionEventKind kind, const HeuristicResult& result,
                               std::uint64_t elapsedMilliseconds) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("MarkSuspiciousProcess " + Id(process) + " " + std::to_string(context.Value()) + " " +
                         Text(kind) + " " + Text(result) + " " + std::to_string(elapsedMilliseconds));
        if (!context.Test(FileIOContext::InjectedCode)) {
            processes_.emplace(process.internalId.Value(), result);
        }
    }
    void MarkMultiProcessInjection(const ProcessInfo& target, std::span<const InternalProcessId> injectors,
                                   DetectionEventKind kind, const HeuristicResult& result,
                                   std::uint64_t elapsedMilliseconds) override
    {
        std::string list;
        for (const InternalProcessId injector : injectors) {
            list += (list.empty() ? "" : " ") + std::to_string(injector.Value());
        }
        std::lock_guard lock(mutex_);
        calls_.push_back("MarkMultiProcessInjection " + Id(target) + " [" + list + "] " + Text(kind) + " " +
                         Text(result) + " " + std::to_string(elapsedMilliseconds));
        // The injectors are marked, as the real manager marks them.
        for (const InternalProcessId injector : injectors) {
            processes_.emplace(injector.Value(), result);
        }
    }
    void MarkSuspectedCryptominer(const ProcessInfo& process, const CryptominingProtection::Rules::RuleMetadata& rule,
                                  CryptominingProtection::Rules::RuleTelemetry&& /*telemetry*/) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("MarkSuspectedCryptominer " + Id(process) + " " + std::to_string(rule.ID));
        miners_.insert(process.internalId.Value());
    }
    void MarkArchiveAccessor(const ProcessInfo& process, const boost::filesystem::path& archive) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("MarkArchiveAccessor " + Id(process) + " " + archive.string());
    }
    void ReportProcessEvent(const ProcessInfo& process, const std::wstring& path) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("ReportProcessEvent " + Id(process) + " " + Platform::Text::WideToUtf8(path));
    }
    void UnmarkSuspiciousConnection(const ConnectionInfo& connection) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("UnmarkSuspiciousConnection " + Id(connection));
        connections_.erase(connection.connectionId);
    }
    void UnmarkSuspiciousProcess(const ProcessInfo& process) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("UnmarkSuspiciousProcess " + Id(process));
        processes_.erase(process.internalId.Value());
    }
    void UnmarkSuspectedCryptominer(const ProcessInfo& process) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("UnmarkSuspectedCryptominer " + Id(process));
        miners_.erase(process.internalId.Value());
    }
    void UnmarkArchiveAccessor(const ProcessInfo& process) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("UnmarkArchiveAccessor " + Id(process));
    }
    void ForgetProcess(const ProcessInfo& process) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("ForgetProcess " + Id(process));
    }
    void RemoveDeadProcesses(std::uint32_t minutes) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("RemoveDeadProcesses " + std::to_string(minutes));
    }
    void DecideLeftSuspensions(const Protection::RunSession& = {}) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("DecideLeftSuspensions");
    }
    void OnSessionDeleted() override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("OnSessionDeleted");
        processes_.clear();
        miners_.clear();
    }

    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The recorded lines that start with `operation` and a blank.
    std::vector<std::string> CallsOf(const std::string& operation) const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const std::string& call : calls_) {
            if (call.starts_with(operation + " ")) {
                found.push_back(call);
            }
        }
        return found;
    }
    void ClearCalls()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    // Internal ids of the processes HeldProcessRan finds held whole. Set before the code under
    // test runs.
    std::set<std::uint64_t> held;

private:
    static std::string Id(const ProcessInfo& process) { return std::to_string(process.internalId.Value()); }
    static std::string Id(const ConnectionInfo& connection) { return std::to_string(connection.connectionId); }
    static std::string Text(DetectionEventKind kind) { return std::to_string(static_cast<std::uint32_t>(kind)); }
    static std::string Text(const HeuristicResult& result)
    {
        return result ? std::to_string(static_cast<std::uint32_t>(*result)) : std::string("--");
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::uint64_t, HeuristicResult> processes_;
    std::set<std::uint64_t> connections_;
    std::set<std::uint64_t> miners_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection::Testing
