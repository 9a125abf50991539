#pragma once

// The file monitor of the service: the rules of the file-protection, self-defense and
// vendor-protection documents sent to the driver session, per drive for drive-less self-defense
// paths, with the process-state conditions of the self-defense document switched on and off by
// the starts and stops of matching processes.
//
//   auto monitor = Windows::FileMonitor::Create(rulesExecutor, restoreExecutor, session, driverApi,
//                                               processes, vendors);
//   monitor->OnDriveAdded(L"C:");                     // root "C:\"
//   monitor->Update(nullptr, selfDefense);             // as UpdatableInterface<SelfDefense>
//   monitor->OnConditionProcessStarted(L"C:\\Windows\\notepad.exe");
//
// Sends only what changed between the previous and the current document, and everything again
// from OnSessionCreated. Without a driver session every rule operation logs a warning ending in
// "Session not created" and sends nothing; documents are stored all the same.
//
// Threads (see FileMonitorInterface.h): the rule work runs on the "rules" executor; the three
// Update operations expand the paths on the calling thread and post the rest, except the
// vendor-protection update, which sends its rules on the calling thread. The three documents
// and the accepted vendor rules are guarded by one mutex, never held across a driver call or a
// post. The excluded self-defense sets, read by CheckPathAccess on any thread, change only under
// an exclusive reader/writer lock. Every posted task holds the monitor (Create gives a shared
// owner), so the monitor lives until the executor has run or dropped its tasks. Nothing thrown
// leaves a task or an operation: it is logged and the work of that task ends.
//
// StopRuleWork (any thread) ends the rule work for good: a list under way sends no further mask
// (RuleWork.h), and every task posted before or after runs nothing.
//
// Destroying the monitor sends nothing to the driver.

#include "common/async/ExecutorInterface.h"
#include "config/settings/FileProtection.h"
#include "config/settings/SelfDefense.h"
#include "config/settings/VendorProtection.h"
#include "contracts/protection/driver/VardenoAPIInterface.h"
#include "protection/filemonitor/FileMaskType.h"
#include "protection/filemonitor/windows/FileRuleText.h"
#include "protection/rulework/RuleWork.h"
#include "contracts/protection/filemonitor/FileMonitorInterface.h"
#include "contracts/protection/filemonitor/WidePathSet.h"
#include "contracts/protection/paths/PathExtractionVisitor.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/session/SessionInterface.h"
#include "protection/vendors/VendorInfoCollectionInterface.h"
#include "contracts/updates/UpdatableInterface.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

// A watched file-change mask with the byte range the driver is to watch.
struct FileChangeRule {
    ExtractedPathInfo path;
    std::uint64_t startBytes = 0;
    std::uint64_t countBytes = 0;
};

// The expanded Include and Exclude paths of one process-state condition, whether or not their
// rules are in force.
struct ConditionPaths {
    ExtractedPathSet include;
    ExtractedPathSet exclude;
};

// A condition's expanded lists, in the case-insensitive path order.
struct ConditionLists {
    std::vector<ExtractedPathInfo> include;
    std::vector<ExtractedPathInfo> exclude;
};
// The conditions of one document by ProcessMatcher (UTF-8, byte order); the first of a matcher
// given twice wins.
using ConditionMap = std::map<std::string, ConditionLists>;

class FileMonitor final : public FileMonitorInterface,
                          public UpdatableInterface<Cfg::FileProtection>,
                          public UpdatableInterface<Cfg::SelfDefense>,
                          public UpdatableInterface<Cfg::VendorProtection>,
                          public std::enable_shared_from_this<FileMonitor> {
    struct Token {};

public:
    // The executors and the two collections are the caller's and outlive the monitor.
    static std::shared_ptr<FileMonitor> Create(Async::ExecutorInterface& rulesExecutor,
                                               Async::ExecutorInterface& restoreExecutor,
                                               std::shared_ptr<SessionInterface> session,
                                               std::shared_ptr<VardenoAPIInterface> driverApi,
                                               ProcessInfoCollectionInterface& processInfoCollection,
                                               VendorInfoCollectionInterface& vendorInfoCollection);

    FileMonitor(Token, Async::ExecutorInterface& rulesExecutor, Async::ExecutorInterface& restoreExecutor,
                std::shared_ptr<SessionInterface> session, std::shared_ptr<VardenoAPIInterface> driverApi,
                ProcessInfoCollectionInterface& processInfoCollection,
                VendorInfoCollectionInterface& vendorInfoCollection);

    void OnSessionCreated() override;
    void OnSessionDeleted() override;
    void MonitorFileChanges(const std::wstring& mask, std::uint64_t start, std::uint64_t count) override;
    void ExcludeFileChanges(const std::wstring& mask) override;
    void UnmonitorAllFileChanges() override;
    void UnmonitorFileChanges(const std::wstring& mask) override;
    void UnexcludeFileChanges(const std::wstring& mask) override;
    void ExcludeFileChangeList(std::vector<std::wstring> masks) override;
    void UnexcludeFileChangeList(std::vector<std::wstring> masks, std::function<void()> sent = {}) override;
    void StopRuleWork() override;
    void MonitorFileAccess(const std::wstring& path) override;
    void ExcludeFileAccess(const std::wstring& path) override;
    void UnmonitorAllFileAccesses() override;
    void UnmonitorFileAccess(const std::wstring& path) override;
    void UnexcludeFileAccess(const std::wstring& path) override;
    void OnDriveAdded(const std::wstring& drive) override;
    void OnDriveRemoved(const std::wstring& drive) override;
    PathAccessVerdict CheckPathAccess(const std::wstring& path, const ProcessInfo& process, bool canBeRestricted,
                                      bool deleteOnly) override;
    void OnConditionProcessStarted(const std::wstring& imagePath) override;
    void OnConditionProcessStopped(const std::wstring& imagePath) override;

    // Any of the two documents may be empty. The vendor-protection update ignores `previous`.
    void Update(std::shared_ptr<Cfg::FileProtection> previous, std::shared_ptr<Cfg::FileProtection> current) override;
    void Update(std::shared_ptr<Cfg::SelfDefense> previous, std::shared_ptr<Cfg::SelfDefense> current) override;
    void Update(std::shared_ptr<Cfg::VendorProtection> previous,
                std::shared_ptr<Cfg::VendorProtection> current) override;

private:
    enum class AccessRuleKind { Including, Excluding };
    enum class Switch { On, Off };
    enum class ListChange { Add, Remove };
    // A monitored set and its excluded set: the self-defense pair or the conditional pair.
    struct AccessSets {
        WidePathSet monitored;
        WidePathSet excluded;
    };

    // Posting (FileMonitor.cpp).
    void PostRuleWork(const char* name, std::function<void(FileMonitor&)> work);
    void ApplyFileProtection(std::shared_ptr<Cfg::FileProtection> previous,
                             std::shared_ptr<Cfg::FileProtection> current);
    void ApplySelfDefense(std::shared_ptr<Cfg::SelfDefense> previous, std::shared_ptr<Cfg::SelfDefense> current);
    void ApplyVendorProtection(std::shared_ptr<Cfg::VendorProtection> current);

    // Work of the "rules" executor (FileMonitor.cpp).
    void UpdateFileChanges(std::vector<FileChangeRule> newIncludes, std::vector<FileChangeRule> oldIncludes,
                           std::vector<ExtractedPathInfo> newExcludes, std::vector<ExtractedPathInfo> oldExcludes);
    void UpdateFileAccesses(std::vector<ExtractedPathInfo> newIncludes, std::vector<ExtractedPathInfo> oldIncludes,
                            std::vector<ExtractedPathInfo> newExcludes, std::vector<ExtractedPathInfo> oldExcludes,
                            const ConditionMap& newConditions, const ConditionMap& oldConditions);
    void ClearAfterSessionDeleted();
    void WithdrawAllFileChanges();
    void WithdrawAllFileAccesses();
    void HandleAddedDrive(const std::wstring& root, const std::vector<ExtractedPathInfo>& includes,
                          const std::vector<ExtractedPathInfo>& excludes,
                          const std::vector<ExtractedPathInfo>& conditionIncludes,
                          const std::vector<ExtractedPathInfo>& conditionExcludes);
    void HandleRemovedDrive(const std::wstring& root);
    bool RemoveDrive(const std::wstring& root);

    // Vendor rules, on the calling thread (FileMonitor.cpp).
    void ApplyVendorRules(const ExtractedPathSet& wanted);
    void UnmonitorAllVendorFileAccesses();

    // Rule operations (FileRules.cpp). A bool result is true when the rule is in the state asked
    // for, or when no session exists.
    bool AddFileChangeRule(const std::wstring& mask, FileMaskType type, std::uint64_t start, std::uint64_t count);
    bool RemoveFileChangeRule(const std::wstring& mask, FileMaskType type);
    // The driver request of one change rule, recorded when it succeeds; nothing logged.
    RuleResult SendFileChangeRule(ListChange change, const std::wstring& mask, FileMaskType type, std::uint64_t start,
                                  std::uint64_t count);
    // An exclusion list, several masks under way at once, until StopRuleWork (RuleWork::SendList);
    // nothing without a session. True when every mask was sent.
    bool SendExclusionList(ListChange change, const std::vector<std::wstring>& masks);
    bool AddFileAccessRule(const std::wstring& path, AccessRuleKind kind, PathAccessKind access, AccessSets& sets);
    bool RemoveFileAccessRule(const std::wstring& path, AccessRuleKind kind, AccessSets& sets);
    // Once for a path with a drive; for a drive-less path once per known drive with the root
    // before it, erasing every root on which the call fails.
    void ForEachTarget(const std::wstring& path, const std::function<bool(const std::wstring&)>& call);
    void MonitorAccessPath(const std::wstring& path, PathAccessKind access, AccessSets& sets);
    void ExcludeAccessPath(const std::wstring& path, PathAccessKind access, AccessSets& sets);
    void UnmonitorAccessPath(const std::wstring& path, AccessSets& sets);
    void UnexcludeAccessPath(const std::wstring& path, AccessSets& sets);
    bool AddVendorFileAccessRule(const ExtractedPathInfo& entry);
    bool RemoveVendorFileAccessRule(const ExtractedPathInfo& entry);

    // Process-state conditions (ProcessStateConditions.cpp), on the "rules" executor.
    void MonitorConditionalFileAccess(const ExtractedPathInfo& entry);
    void ExcludeConditionalFileAccess(const ExtractedPathInfo& entry);
    void UnmonitorConditionalFileAccess(const ExtractedPathInfo& entry);
    void UnexcludeConditionalFileAccess(const ExtractedPathInfo& entry);
    void AddFileProcessStateCondition(const std::string& matcher, const ConditionLists& lists);
    void RemoveFileProcessStateCondition(const std::string& matcher, const ConditionLists& lists);
    void UpdateFileProcessStateCondition(const std::string& matcher, const ConditionLists& lists,
                                         const ConditionMap& oldConditions);
    void MatchProcessStateConditions(const std::wstring& imagePath, Switch to);
    bool IsConditionProcessRunning(const std::string& matcher);

    Async::ExecutorInterface& executor_;
    Async::ExecutorInterface& restoreExecutor_;  // kept, not used
    std::shared_ptr<SessionInterface> session_;
    std::shared_ptr<VardenoAPIInterface> driverApi_;
    ProcessInfoCollectionInterface& processInfoCollection_;
    VendorInfoCollectionInterface& vendorInfoCollection_;

    // Guards the three documents and vendorRules_.
    std::mutex documentsMutex_;
    std::shared_ptr<Cfg::FileProtection> fileProtection_;
    std::shared_ptr<Cfg::SelfDefense> selfDefense_;
    std::shared_ptr<Cfg::VendorProtection> vendorProtection_;
    ExtractedPathSet vendorRules_;  // vendor paths whose rule the driver accepted

    // Only the "rules" executor's tasks touch these, except the excluded sets of the two
    // AccessSets, which change under lock_ held exclusively and are read under it shared.
    AccessSets access_;             // monitoredAccess, excludedAccess
    AccessSets conditionAccess_;    // conditionMonitoredAccess, conditionExcludedAccess
    std::unordered_map<std::string, ConditionPaths> conditions_;
    WidePathSet includedChanges_;
    WidePathSet excludedChanges_;
    std::vector<std::wstring> drives_;  // roots ending in a backslash, sorted by character code
    mutable std::shared_mutex lock_;
    // Stopped by StopRuleWork, asked by the rule work before each driver request.
    RuleWork ruleWork_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
