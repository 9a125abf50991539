/*
 * Answers process lookups from an in-memory list instead of a real process store. Calls are logged
 * through the inherited CallLog, and the stateful ones then work under mutex_ on a vector of
 * records and on maps keyed by internal id. The maps are separate from the records, so a mark or
 * reason can be stored for an id that was never added. The signer, image and injection answers
 * come straight from the public members without the lock, so those members must not change while
 * other threads call.
 */
#pragma once

// Test double of ProcessInfoCollectionInterface: records every call, keeps the processes and
// marks the calls set, and answers the signer and image tests from its public members.
//
//   Testing::RecordingProcessInfoCollection processes;
//   processes.AddProcess(parent);                 // FindProcessInfo and GetProcessInfo find it
//   processes.morvaneSigned = true;               // IsMorvaneSigned answers true
//   ... the code under test ...
//   EXPECT_EQ(processes.Calls(), (std::vector<std::string>{"AddProcess 7", "FindProcessInfo 7"}));
//
// Calls read "<operation>" followed by the internal ids it names ("MarkThreadInjection 1 2 77"),
// a path or pattern in UTF-8, or the minutes of RemoveDeadProcesses. Processes are kept in the
// order added; a second AddProcess of an id replaces the record and clears its marks and
// reason; DescribeProcess replaces the record of a known running process and keeps them.
// MarkProcessStopped clears the running flag; sweeps and injections are recorded only;
// RemoveDeadProcesses and OnSessionDeleted forget nothing. Set the answers before the code under test runs; any thread
// may call.

#include "platform/text/TextConversion.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "protection/testing/CallLog.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingProcessInfoCollection : public ProcessInfoCollectionInterface, public CallLog {
public:
    void AddProcess(const ProcessInfo& info) override
    {
        // Logged before mutex_ is taken, so when threads race, the order of the lines need not
        // match the order in which the records changed.
        Record("AddProcess " + Id(info.internalId));
        std::lock_guard lock(mutex_);
        const auto found = Find(info.internalId);
        if (found != processes_.end()) {
            *found = info;
        } else {
            processes_.push_back(info);
        }
        // This runs for a new id as well, so marks set ahead of the record are lost:
        // MarkInjectedByCrt 7, then AddProcess 7, leaves IsInjectedByCrt 7 false.
        const auto id = info.internalId.Value();
        reasons_.erase(id);
        trustedIgnoreInjection_.erase(id);
        injectedByCrt_.erase(id);
    }
    // Answers false and changes nothing for an unknown or stopped process. The whole record is
    // replaced, running flag included, so an info with running false stops the process and the
    // next DescribeProcess of it fails.
    bool DescribeProcess(const ProcessInfo& info) override
    {
        Record("DescribeProcess " + Id(info.internalId));
        std::lock_guard lock(mutex_);
        const auto found = Find(info.internalId);
        if (found == processes_.end() || !found->running) {
            return false;
        }
        *found = info;
        return true;
    }
    boost::optional<ProcessInfo> GetProcessInfo(SystemWideProcessId id) override
    {
        Record("GetProcessInfo " + std::to_string(id.Value()));
        std::lock_guard lock(mutex_);
        // Stopped records are skipped because the system can reuse a system-wide id. If two
        // running records share one, the one added first wins.
        const auto found = std::find_if(processes_.begin(), processes_.end(), [id](const ProcessInfo& info) {
            return info.systemWideId == id && info.running;
        });
        return found == processes_.end() ? boost::none : boost::optional<ProcessInfo>(*found);
    }
    boost::optional<ProcessInfo> FindProcessInfo(InternalProcessId id, boost::optional<MonitoredReason>* reason) override
    {
        Record("FindProcessInfo " + Id(id));
        std::lock_guard lock(mutex_);
        const auto found = Find(id);
        if (found == processes_.end()) {
            return boost::none;
        }
        // The caller's reason is written only when the process is found; for an unknown id it
        // keeps its earlier value. A found process without a stored reason sets it to none.
        if (reason != nullptr) {
            *reason = Reason(id);
        }
        return *found;
    }
    bool IsImageRunning(const std::string& pattern) override
    {
        Record("IsImageRunning " + pattern);
        // The pattern is compared as plain text and no wildcard is expanded: with "*.exe" in the
        // set, asking for "app.exe" answers false.
        return imageRunning || runningImagePatterns.count(pattern) != 0;
    }
    bool IsTrustedIgnoreInjection(InternalProcessId id) override
    {
        Record("IsTrustedIgnoreInjection " + Id(id));
        std::lock_guard lock(mutex_);
        return trustedIgnoreInjection_.count(id.Value()) != 0;
    }
    void MarkTrustedIgnoreInjection(InternalProcessId id) override
    {
        Record("MarkTrustedIgnoreInjection " + Id(id));
        std::lock_guard lock(mutex_);
        // Only the presence of the key is tested, not the value; the mark goes away when
        // AddProcess erases the key.
        trustedIgnoreInjection_[id.Value()] = true;
    }
    bool IsInjectedByCrt(InternalProcessId id) override
    {
        Record("IsInjectedByCrt " + Id(id));
        std::lock_guard lock(mutex_);
        return injectedByCrt_.count(id.Value()) != 0;
    }
    void MarkInjectedByCrt(InternalProcessId id) override
    {
        Record("MarkInjectedByCrt " + Id(id));
        std::lock_guard lock(mutex_);
        injectedByCrt_[id.Value()] = true;
    }
    void MarkProcessStopped(InternalProcessId id) override
    {
        Record("MarkProcessStopped " + Id(id));
        std::lock_guard lock(mutex_);
        // An unknown id is ignored. A stopped record stays in the list, so FindProcessInfo still
        // returns it while GetProcessInfo no longer does.
        if (const auto found = Find(id); found != processes_.end()) {
            found->running = false;
        }
    }
    void RemoveDeadProcesses(std::int32_t minutes) override { Record("RemoveDeadProcesses " + std::to_string(minutes)); }
    void ForEachProcess(const std::function<void(const ProcessInfo&)>& function) override
    {
        Record("ForEachProcess");
        // The callbacks run on a snapshot after the lock is released. std::mutex is not recursive,
        // so a callback that called back into this object under the lock would deadlock. Stopped
        // processes are passed too, and changes made meanwhile are not seen.
        std::vector<ProcessInfo> copies;
        {
            std::lock_guard lock(mutex_);
            copies = processes_;
        }
        for (const ProcessInfo& info : copies) {
            function(info);
        }
    }
    void SetMonitoredReason(InternalProcessId id, boost::optional<MonitoredReason> reason) override
    {
        Record("SetMonitoredReason " + Id(id));
        std::lock_guard lock(mutex_);
        // Storing none keeps an entry in the map, but it reads back the same as having no entry.
        reasons_[id.Value()] = reason;
    }
    boost::optional<MonitoredReason> GetMonitoredReason(InternalProcessId id) override
    {
        Record("GetMonitoredReason " + Id(id));
        std::lock_guard lock(mutex_);
        return Reason(id);
    }
    bool MarkThreadInjection(InternalProcessId source, InternalProcessId target, std::uint32_t thread) override
    {
        Record("MarkThreadInjection " + Id(source) + " " + Id(target) + " " + std::to_string(thread));
        return threadInjectionResult;
    }
    boost::optional<InjectedThreads> GetInjectedThreadsByTarget(const ProcessInfo& info) override
    {
        Record("GetInjectedThreadsByTarget " + Id(info.internalId));
        // The process only shapes the logged line; the same answer is given for every process.
        return injectedThreadsByTarget;
    }
    boost::optional<InjectedThreads> GetInjectedThreadsBySource(const ProcessInfo& info) override
    {
        Record("GetInjectedThreadsBySource " + Id(info.internalId));
        return injectedThreadsBySource;
    }

    bool HasTrustedThumbprint(const FileInfo& info) override { return Answer("HasTrustedThumbprint", info, trustedThumbprint); }
    bool HasAllowedMutableAccessIssuee(const FileInfo& info) override
    {
        return Answer("HasAllowedMutableAccessIssuee", info, allowedMutableAccessIssuee);
    }
    bool IsMorvaneSigned(const FileInfo& info) override { return Answer("IsMorvaneSigned", info, morvaneSigned); }
    bool IsListedImagePath(const std::wstring& path) override
    {
        Record("IsListedImagePath " + Platform::Text::WideToUtf8(path));
        return listedImagePath;
    }
    bool IsInterpreterImage(const FileInfo& info) override
    {
        // The path must match an entry exactly, including case.
        return Answer("IsInterpreterImage", info, interpreterImage || interpreterImagePaths.count(info.Path) != 0);
    }
    bool IsMicrosoftSigned(const FileInfo& info) override { return Answer("IsMicrosoftSigned", info, microsoftSigned); }
    bool CanBeBlacklisted(const FileInfo& info, boost::optional<bool> critical) override
    {
        // A given critical flag overrides canBeBlacklisted: true answers false, and false answers
        // true even if canBeBlacklisted is false. The flag is not part of the logged line.
        return Answer("CanBeBlacklisted", info, critical ? !*critical : canBeBlacklisted);
    }

    void OnSessionDeleted() override { Record("OnSessionDeleted"); }

    // Answers; set them before the code under test runs.
    bool imageRunning = false;               // IsImageRunning answers true for every pattern
    std::set<std::string> runningImagePatterns;  // ... or for these patterns only
    bool threadInjectionResult = true;
    // Empty until a test fills it, so the query answers none by default.
    boost::optional<InjectedThreads> injectedThreadsByTarget;
    boost::optional<InjectedThreads> injectedThreadsBySource;
    bool trustedThumbprint = false;
    bool allowedMutableAccessIssuee = false;
    bool morvaneSigned = false;
    bool listedImagePath = false;
    bool interpreterImage = false;
    std::set<std::wstring> interpreterImagePaths;  // also answered true, by the record's Path
    bool microsoftSigned = false;
    bool canBeBlacklisted = true;

private:
    static std::string Id(InternalProcessId id) { return std::to_string(id.Value()); }

    // The answer is worked out by the caller before the line is logged; this only pairs the two.
    bool Answer(const char* operation, const FileInfo& info, bool answer)
    {
        Record(std::string(operation) + " " + Platform::Text::WideToUtf8(info.Path));
        return answer;
    }
    // Call with mutex_ held, and use the iterator before releasing it: a push_back by AddProcess
    // may move the records. Gives end() for an unknown id.
    std::vector<ProcessInfo>::iterator Find(InternalProcessId id)
    {
        return std::find_if(processes_.begin(), processes_.end(), [id](const ProcessInfo& info) { return info.internalId == id; });
    }
    // Takes no lock itself, since its callers already hold mutex_ and locking again would
    // deadlock.
    boost::optional<MonitoredReason> Reason(InternalProcessId id) const
    {
        const auto found = reasons_.find(id.Value());
        return found == reasons_.end() ? boost::none : found->second;
    }

    // Guards the four containers below, not the public answers above.
    std::mutex mutex_;
    std::vector<ProcessInfo> processes_;
    std::map<std::uint64_t, boost::optional<MonitoredReason>> reasons_;
    std::map<std::uint64_t, bool> trustedIgnoreInjection_;
    std::map<std::uint64_t, bool> injectedByCrt_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
