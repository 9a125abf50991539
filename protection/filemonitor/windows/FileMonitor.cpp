/*
 * Turns the file-protection, self-defense and vendor documents, and single-path requests, into
 * driver rules, and answers access checks. An update stores its document, expands the paths on the
 * calling thread and sends only the differences: vendor rules right there, the others in work
 * posted to the rules executor. Without a session documents are just stored, and OnSessionCreated
 * replays them. Posted work uses the change sets, monitored sets and drive list without a lock, so
 * it must not run in parallel; documentsMutex_ guards the documents and vendorRules_, and lock_
 * the excluded access sets that CheckPathAccess reads.
 */
#include "protection/filemonitor/windows/FileMonitor.h"

#include "common/encoding/StrictUtf8.h"
#include "common/logging/Logger.h"
#include "common/windows/PathMask.h"
#include "protection/filemonitor/windows/FileRuleText.h"
#include "protection/paths/windows/PathExtractionVisitor.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <set>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

// The drive probe: a file-change mask no real file has, sent for every added drive to learn
// whether the driver takes rules for it.
const std::wstring DriveProbeName = L"\u00D1\u201E"
                                    L"D0DD93C5-E025-4CFE-B316-0FB8DC262E2B";

// The entries a path extraction visitor makes of a list (a path two entries yield is held once,
// with the first entry's access), in the case-insensitive path order.
std::vector<ExtractedPathInfo> Expand(const Cfg::ExtendedPathList& list)
{
    // One visitor serves the whole list and is not cleared between entries, which is what merges a
    // path that two entries yield. Null entries are skipped.
    const auto visitor = CreatePathExtractionVisitor();
    for (const auto& path : list) {
        if (path) {
            path->Accept(*visitor);
        }
    }
    const ExtractedPathSet& extracted = visitor->ExtractedPaths();
    // Copied out because the set belongs to the visitor, which goes away with this function.
    std::vector<ExtractedPathInfo> entries(extracted.begin(), extracted.end());
    SortByPathNoCase(entries);
    return entries;
}

// The file-change rules of a file-protection Include list: every path of every entry, with the
// entry's byte range; a path that two entries yield comes twice.
std::vector<FileChangeRule> ExpandChanges(const std::vector<Tervalis::Cfg::MonitoredExtendedPath>& list)
{
    // The visitor is shared here too, but emptied after each entry, so that every path can be
    // paired with the byte range of the entry it came from.
    const auto visitor = CreatePathExtractionVisitor();
    std::vector<FileChangeRule> rules;
    for (const auto& entry : list) {
        if (!entry.Path) {
            continue;
        }
        entry.Path->Accept(*visitor);
        for (const ExtractedPathInfo& path : visitor->ExtractedPaths()) {
            rules.push_back(FileChangeRule{path, entry.StartBytes, entry.CountBytes});
        }
        // Without this the next entry would yield the earlier paths again, with its own byte range
        // attached to them.
        visitor->ExtractedPaths().clear();
    }
    // Stable, so rules with the same path stay in document order.
    std::stable_sort(rules.begin(), rules.end(), [](const FileChangeRule& left, const FileChangeRule& right) {
        return PathLessNoCase(left.path.Path, right.path.Path);
    });
    return rules;
}

// The two PathOf overloads let PathDifference and SortEntries work on plain paths and on
// file-change rules alike.
const std::wstring& PathOf(const ExtractedPathInfo& entry)
{
    return entry.Path;
}
const std::wstring& PathOf(const FileChangeRule& rule)
{
    return rule.path.Path;
}

// The entries of `from` that `without` lacks, both sorted in the case-insensitive path order:
// an entry n times in `from` and m times in `without` is kept n - m times.
template <class Entry>
std::vector<Entry> PathDifference(const std::vector<Entry>& from, const std::vector<Entry>& without)
{
    std::vector<Entry> result;
    // Both inputs must be sorted by this same comparison, or the result is undefined. For example,
    // {a, a, b} without {a} gives {a, b}, and {a} without {a, a} gives nothing.
    std::set_difference(from.begin(), from.end(), without.begin(), without.end(), std::back_inserter(result),
                        [](const Entry& left, const Entry& right) { return PathLessNoCase(PathOf(left), PathOf(right)); });
    return result;
}

// Uses the order PathDifference needs. Being stable, it leaves entries with equal paths in the
// order they had.
template <class Entry>
void SortEntries(std::vector<Entry>& entries)
{
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& left, const Entry& right) { return PathLessNoCase(PathOf(left), PathOf(right)); });
}

// The conditions of a self-defense document by matcher; the first condition of a matcher wins.
ConditionMap BuildConditionMap(const Cfg::SelfDefense* document)
{
    // A null document or one without conditions gives an empty map. In UpdateFileAccesses an empty
    // old map makes each condition count as new, and an empty new map makes each old one count as
    // gone.
    ConditionMap conditions;
    if (document == nullptr || !document->ConditionalProtection) {
        return conditions;
    }
    for (const Cfg::ProcessStateCondition& condition : document->ConditionalProtection->ProcessStateCondition) {
        // Checked before the lists are built, so that a repeated matcher costs no path expansion.
        if (conditions.count(condition.ProcessMatcher) == 0) {
            conditions.emplace(condition.ProcessMatcher, ConditionLists{Expand(condition.Include), Expand(condition.Exclude)});
        }
    }
    return conditions;
}

std::wstring RootOf(const std::wstring& drive)
{
    return drive.back() == L'\\' ? drive : drive + L'\\';
}

}  // namespace

// Goes through make_shared because PostRuleWork calls shared_from_this, which throws when no
// shared_ptr owns the object.
std::shared_ptr<FileMonitor> FileMonitor::Create(Async::ExecutorInterface& rulesExecutor,
                                                 Async::ExecutorInterface& restoreExecutor,
                                                 std::shared_ptr<SessionInterface> session,
                                                 std::shared_ptr<VardenoAPIInterface> driverApi,
                                                 ProcessInfoCollectionInterface& processInfoCollection,
                                                 VendorInfoCollectionInterface& vendorInfoCollection)
{
    return std::make_shared<FileMonitor>(Token{}, rulesExecutor, restoreExecutor, std::move(session),
                                         std::move(driverApi), processInfoCollection, vendorInfoCollection);
}

// Only stores its arguments. Rule work cannot be posted from here, since shared_from_this has no
// owner to return until construction is over.
FileMonitor::FileMonitor(Token, Async::ExecutorInterface& rulesExecutor, Async::ExecutorInterface& restoreExecutor,
                         std::shared_ptr<SessionInterface> session, std::shared_ptr<VardenoAPIInterface> driverApi,
                         ProcessInfoCollectionInterface& processInfoCollection,
                         VendorInfoCollectionInterface& vendorInfoCollection)
    : executor_(rulesExecutor),
      restoreExecutor_(restoreExecutor),
      session_(std::move(session)),
      driverApi_(std::move(driverApi)),
      processInfoCollection_(processInfoCollection),
      vendorInfoCollection_(vendorInfoCollection)
{
}

// The common way onto the rules executor. The posted function holds a shared_ptr to the monitor,
// so the monitor lives at least as long as the work waiting for it, and the work gets the monitor
// as an argument instead of capturing a bare this.
void FileMonitor::PostRuleWork(const char* name, std::function<void(FileMonitor&)> work)
{
    ruleWork_.Post(executor_, "File monitor", name,
                   [self = shared_from_this(), work = std::move(work)] { work(*self); });
}

// Session life.

void FileMonitor::OnSessionCreated()
{
    // Replays the stored documents as updates from nothing: with a null previous document, each
    // path counts as new and is sent to the new session.
    LOG_INFO << "Session created, monitoring items in file monitor";
    std::shared_ptr<Cfg::FileProtection> fileProtection;
    std::shared_ptr<Cfg::SelfDefense> selfDefense;
    std::shared_ptr<Cfg::VendorProtection> vendorProtection;
    {
        // Only the pointers are copied under the lock. It is released before the updates, because
        // each of them takes documentsMutex_ again to store its document.
        std::lock_guard guard(documentsMutex_);
        fileProtection = fileProtection_;
        selfDefense = selfDefense_;
        vendorProtection = vendorProtection_;
    }
    // A document that is not there is skipped, because an update with a null current document
    // means something else: it withdraws the rules of that kind.
    if (fileProtection) {
        Update(std::shared_ptr<Cfg::FileProtection>(), fileProtection);
    }
    if (selfDefense) {
        Update(std::shared_ptr<Cfg::SelfDefense>(), selfDefense);
    }
    if (vendorProtection) {
        Update(std::shared_ptr<Cfg::VendorProtection>(), vendorProtection);
    }
}

void FileMonitor::OnSessionDeleted()
{
    // The vendor rules went with the driver session. Forgotten here on the calling thread, so that
    // the vendor update of the next OnSessionCreated, which runs on its caller's thread, finds none
    // and sends them all to the new session.
    {
        std::lock_guard guard(documentsMutex_);
        vendorRules_.clear();
    }
    // The remaining sets belong to the rule work, so they are cleared there and not on this
    // thread.
    PostRuleWork("session deleted", [](FileMonitor& monitor) { monitor.ClearAfterSessionDeleted(); });
}

// Forgets the rules without sending removals to the driver. The drive list stays, since it records
// drives and not rules of the session.
void FileMonitor::ClearAfterSessionDeleted()
{
    LOG_INFO << "Session deleted, clearing list of monitored items.";
    access_.monitored.clear();
    conditionAccess_.monitored.clear();
    includedChanges_.clear();
    excludedChanges_.clear();
    // Needed only from here on: CheckPathAccess reads the excluded sets from other threads, while
    // the sets cleared above are used by rule work alone.
    std::unique_lock exclusive(lock_);
    access_.excluded.clear();
    conditionAccess_.excluded.clear();
}

// The per-path operations.

void FileMonitor::MonitorFileChanges(const std::wstring& mask, std::uint64_t start, std::uint64_t count)
{
    // The type follows from the mask text: D:\Docs\* holds a colon and becomes IncludeAbsolute,
    // while *.docx becomes IncludeRelative. start and count limit the rule to a byte range of the
    // file.
    PostRuleWork("monitor file changes", [mask, start, count](FileMonitor& monitor) {
        monitor.AddFileChangeRule(mask, IncludeTypeOf(mask), start, count);
    });
}

// An exclusion carries no byte range, so start and count are both passed as 0.
void FileMonitor::ExcludeFileChanges(const std::wstring& mask)
{
    PostRuleWork("exclude file changes",
                 [mask](FileMonitor& monitor) { monitor.AddFileChangeRule(mask, ExcludeTypeOf(mask), 0, 0); });
}

// Derives the type with the same function as MonitorFileChanges, so the removal names the mask and
// type that were added. The byte range is not needed for it.
void FileMonitor::UnmonitorFileChanges(const std::wstring& mask)
{
    PostRuleWork("unmonitor file changes",
                 [mask](FileMonitor& monitor) { monitor.RemoveFileChangeRule(mask, IncludeTypeOf(mask)); });
}

void FileMonitor::UnexcludeFileChanges(const std::wstring& mask)
{
    PostRuleWork("unexclude file changes",
                 [mask](FileMonitor& monitor) { monitor.RemoveFileChangeRule(mask, ExcludeTypeOf(mask)); });
}

// Sends the whole list as one piece of rule work instead of posting once for each mask.
void FileMonitor::ExcludeFileChangeList(std::vector<std::wstring> masks)
{
    PostRuleWork("exclude file change list", [masks = std::move(masks)](FileMonitor& monitor) {
        monitor.SendExclusionList(ListChange::Add, masks);
    });
}

// sent runs inside the rule work, not on the caller's thread, and only if SendExclusionList
// returns true. A caller must therefore not wait for it without another way out. An empty function
// is allowed and skipped.
void FileMonitor::UnexcludeFileChangeList(std::vector<std::wstring> masks, std::function<void()> sent)
{
    PostRuleWork("unexclude file change list",
                 [masks = std::move(masks), sent = std::move(sent)](FileMonitor& monitor) {
                     if (monitor.SendExclusionList(ListChange::Remove, masks) && sent) {
                         sent();
                     }
                 });
}

// Besides being told to stop here, ruleWork_ is polled by UpdateFileChanges, so a long update ends
// between two requests instead of running to its end.
void FileMonitor::StopRuleWork()
{
    if (ruleWork_.Stop()) {
        LOG_INFO << "The file monitor stops sending rules to the driver";
    }
}

// A path requested this way is watched for writes, whereas a path from a self-defense document
// brings its own access. It goes into access_, apart from the paths that depend on a running
// process, which are kept in conditionAccess_.
void FileMonitor::MonitorFileAccess(const std::wstring& path)
{
    PostRuleWork("monitor file access", [path](FileMonitor& monitor) {
        monitor.MonitorAccessPath(path, PathAccessKind::Write, monitor.access_);
    });
}

void FileMonitor::ExcludeFileAccess(const std::wstring& path)
{
    PostRuleWork("exclude file access", [path](FileMonitor& monitor) {
        monitor.ExcludeAccessPath(path, PathAccessKind::Write, monitor.access_);
    });
}

// No access kind is passed: the path and the set it is held in are enough to withdraw it.
void FileMonitor::UnmonitorFileAccess(const std::wstring& path)
{
    PostRuleWork("unmonitor file access",
                 [path](FileMonitor& monitor) { monitor.UnmonitorAccessPath(path, monitor.access_); });
}

void FileMonitor::UnexcludeFileAccess(const std::wstring& path)
{
    PostRuleWork("unexclude file access",
                 [path](FileMonitor& monitor) { monitor.UnexcludeAccessPath(path, monitor.access_); });
}

// Withdrawing everything.

void FileMonitor::UnmonitorAllFileChanges()
{
    PostRuleWork("unmonitor all file changes", [](FileMonitor& monitor) { monitor.WithdrawAllFileChanges(); });
}

// Must run as rule work, since it reads and empties the change sets without a lock.
void FileMonitor::WithdrawAllFileChanges()
{
    LOG_INFO << "Un-monitoring " << includedChanges_.size() + excludedChanges_.size() << " file changes";
    // The sets are moved out first, so the loops run over local copies and stay valid whatever
    // RemoveFileChangeRule does to the members. A mask whose removal fails is not put back here.
    const WidePathSet includes = std::exchange(includedChanges_, {});
    const WidePathSet excludes = std::exchange(excludedChanges_, {});
    for (const std::wstring& mask : includes) {
        RemoveFileChangeRule(mask, IncludeTypeOf(mask));
    }
    for (const std::wstring& mask : excludes) {
        RemoveFileChangeRule(mask, ExcludeTypeOf(mask));
    }
}

// Covers the self-defense rules, both the plain and the conditional ones. Vendor rules are held
// separately and withdrawn by UnmonitorAllVendorFileAccesses.
void FileMonitor::UnmonitorAllFileAccesses()
{
    PostRuleWork("unmonitor all file accesses", [](FileMonitor& monitor) { monitor.WithdrawAllFileAccesses(); });
}

// Empties the four access sets first and then withdraws their paths one by one, so no loop runs
// over a set that a removal may change.
void FileMonitor::WithdrawAllFileAccesses()
{
    const WidePathSet monitored = std::exchange(access_.monitored, {});
    const WidePathSet conditionMonitored = std::exchange(conditionAccess_.monitored, {});
    WidePathSet excluded;
    WidePathSet conditionExcluded;
    {
        // Moved out under the lock, which UnexcludeAccessPath takes again below.
        std::unique_lock exclusive(lock_);
        excluded = std::exchange(access_.excluded, {});
        conditionExcluded = std::exchange(conditionAccess_.excluded, {});
    }
    LOG_INFO << "Un-monitoring " << monitored.size() + excluded.size() << " file accesses";
    LOG_INFO << "Un-monitoring " << conditionMonitored.size() + conditionExcluded.size() << " conditional file accesses";
    // Each path is withdrawn through the set group it came from, so plain and conditional paths
    // are not mixed up.
    for (const std::wstring& path : monitored) {
        UnmonitorAccessPath(path, access_);
    }
    for (const std::wstring& path : excluded) {
        UnexcludeAccessPath(path, access_);
    }
    for (const std::wstring& path : conditionMonitored) {
        UnmonitorAccessPath(path, conditionAccess_);
    }
    for (const std::wstring& path : conditionExcluded) {
        UnexcludeAccessPath(path, conditionAccess_);
    }
}

// Drives.

void FileMonitor::OnDriveAdded(const std::wstring& drive)
{
    // Has to come before RootOf, which reads the last character of the drive.
    if (drive.empty()) {
        LOG_WARNING << "Ignoring added drive with an empty drive letter";
        return;
    }
    // An exception while expanding the paths is logged and the drive is dropped before any work is
    // posted, so drives_ does not change.
    try {
        const std::wstring root = RootOf(drive);
        std::shared_ptr<Cfg::SelfDefense> selfDefense;
        {
            // Works on the stored document. If there is none, the lists stay empty and the drive
            // is still posted, so that it gets recorded and probed.
            std::lock_guard guard(documentsMutex_);
            selfDefense = selfDefense_;
        }
        std::vector<ExtractedPathInfo> includes;
        std::vector<ExtractedPathInfo> excludes;
        std::vector<ExtractedPathInfo> conditionIncludes;
        std::vector<ExtractedPathInfo> conditionExcludes;
        if (selfDefense) {
            includes = Expand(selfDefense->Files.Include);
            excludes = Expand(selfDefense->Files.Exclude);
            if (selfDefense->ConditionalProtection) {
                std::set<std::string> seen;
                for (const auto& condition : selfDefense->ConditionalProtection->ProcessStateCondition) {
                    // Only the first condition of a matcher is in force (as in the updates).
                    if (!seen.insert(condition.ProcessMatcher).second) {
                        continue;
                    }
                    // The lists of a condition count only while its process runs; for a process
                    // that starts later, OnConditionProcessStarted posts the matching.
                    if (IsConditionProcessRunning(condition.ProcessMatcher)) {
                        const auto added = Expand(condition.Include);
                        const auto excluded = Expand(condition.Exclude);
                        // The lists of several conditions are simply joined, so they may repeat
                        // paths and are not sorted as a whole. HandleAddedDrive reads them one by
                        // one and does not rely on order.
                        conditionIncludes.insert(conditionIncludes.end(), added.begin(), added.end());
                        conditionExcludes.insert(conditionExcludes.end(), excluded.begin(), excluded.end());
                    } else {
                        LOG_INFO << "Skipping monitoring added drives includes and excludes from "
                                 << LogText(condition.ProcessMatcher)
                                 << " condition process because it is not running";
                    }
                }
            }
        }
        PostRuleWork("drive added", [root, includes = std::move(includes), excludes = std::move(excludes),
                                     conditionIncludes = std::move(conditionIncludes),
                                     conditionExcludes = std::move(conditionExcludes)](FileMonitor& monitor) {
            monitor.HandleAddedDrive(root, includes, excludes, conditionIncludes, conditionExcludes);
        });
    } catch (const std::exception& error) {
        LOG_ERROR << "Failed to handle added drive " << LogPath(drive) << ": " << error.what();
    }
}

// Records the drive, probes it, then applies the drive-less paths to it, includes before excludes.
// If a step fails, the drive is taken off the list again, so a later arrival of the same drive is
// not turned away as already added.
void FileMonitor::HandleAddedDrive(const std::wstring& root, const std::vector<ExtractedPathInfo>& includes,
                                   const std::vector<ExtractedPathInfo>& excludes,
                                   const std::vector<ExtractedPathInfo>& conditionIncludes,
                                   const std::vector<ExtractedPathInfo>& conditionExcludes)
{
    if (std::find(drives_.begin(), drives_.end(), root) != drives_.end()) {
        LOG_WARNING << "Not updating rules for drive " << QuotedLogPath(root) << " since it has already been added";
        return;
    }
    drives_.push_back(root);
    std::sort(drives_.begin(), drives_.end());
    // The drive is already recorded at this point and stays in drives_ without a session; only the
    // sending of rules is skipped.
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << "Skipping handling of added drive " << LogPath(root) << ": Session not created";
        return;
    }
    LOG_INFO << "Added drive " << LogPath(root) << " will be monitored";
    // The probe covers one byte from offset 0. If the driver does not take it, the other rules for
    // this drive are not tried.
    if (!AddFileChangeRule(root + DriveProbeName, FileMaskType::IncludeAbsolute, 0, 1)) {
        RemoveDrive(root);
        return;
    }
    // Turns drive-less paths into paths on this drive: with root E:\, the path Data\* becomes
    // E:\Data\*. A path with a colon already names its drive and is skipped. Stops at the first
    // rule that fails.
    const auto addAll = [&](const std::vector<ExtractedPathInfo>& entries, AccessRuleKind kind, AccessSets& sets) {
        for (const ExtractedPathInfo& entry : entries) {
            if (IsDriveLess(entry.Path) && !AddFileAccessRule(root + entry.Path, kind, entry.Access, sets)) {
                return false;
            }
        }
        return true;
    };
    if (!addAll(includes, AccessRuleKind::Including, access_) ||
        !addAll(conditionIncludes, AccessRuleKind::Including, conditionAccess_)) {
        RemoveDrive(root);
        return;
    }
    // Taken only for the excluding rules, because CheckPathAccess reads the excluded sets. Access
    // checks wait until the whole batch is through. lock_ is not recursive, so AddFileAccessRule
    // must not take it itself.
    std::unique_lock exclusive(lock_);
    if (!addAll(excludes, AccessRuleKind::Excluding, access_) ||
        !addAll(conditionExcludes, AccessRuleKind::Excluding, conditionAccess_)) {
        RemoveDrive(root);
    }
}

// The root is formed before posting, in the same way as in OnDriveAdded, so that it matches the
// entry in drives_.
void FileMonitor::OnDriveRemoved(const std::wstring& drive)
{
    if (drive.empty()) {
        LOG_WARNING << "Ignoring removed drive with an empty drive letter";
        return;
    }
    PostRuleWork("drive removed", [root = RootOf(drive)](FileMonitor& monitor) { monitor.HandleRemovedDrive(root); });
}

// Sends nothing to the driver: it only forgets paths that lie on the drive. For a drive that is
// not listed, the sets are left alone.
void FileMonitor::HandleRemovedDrive(const std::wstring& root)
{
    if (!RemoveDrive(root)) {
        return;
    }
    const auto onDrive = [&root](const std::wstring& path) { return Platform::Text::StartsWithNoCase(path, root); };
    std::erase_if(includedChanges_, onDrive);
    std::erase_if(excludedChanges_, onDrive);
    std::erase_if(access_.monitored, onDrive);
    std::unique_lock exclusive(lock_);
    std::erase_if(access_.excluded, onDrive);
}

// Changes only the drive list. HandleAddedDrive also uses it to undo its own entry after a
// failure, while HandleRemovedDrive needs the result to know whether there is anything to forget.
bool FileMonitor::RemoveDrive(const std::wstring& root)
{
    const auto found = std::find(drives_.begin(), drives_.end(), root);
    if (found == drives_.end()) {
        LOG_WARNING << "Can't remove non-existing drive " << LogPath(root) << " from the list of monitored drives";
        return false;
    }
    LOG_INFO << "Removing drive " << LogPath(root) << " from the list of monitored drives";
    drives_.erase(found);
    return true;
}

// The access check.

PathAccessVerdict FileMonitor::CheckPathAccess(const std::wstring& path, const ProcessInfo& process,
                                               bool canBeRestricted, bool deleteOnly)
{
    // With no handler set there is nobody to decide, so access is allowed.
    if (!fileAccessHandler) {
        return PathAccessVerdict::Allow;
    }
    {
        // Shared, so checks do not block each other, only rule work that changes the exclusions.
        // The scope ends before the handler is called, so a slow handler does not hold up that
        // work.
        std::shared_lock shared(lock_);
        const auto matches = [&path](const std::wstring& mask) { return Common::Windows::PathMatchesMask(mask, path); };
        // An exclusion outranks the handler: one matching mask, plain or conditional, allows the
        // access whatever the process is.
        if (std::any_of(access_.excluded.begin(), access_.excluded.end(), matches) ||
            std::any_of(conditionAccess_.excluded.begin(), conditionAccess_.excluded.end(), matches)) {
            return PathAccessVerdict::Allow;
        }
    }
    return fileAccessHandler(path, process, canBeRestricted, deleteOnly);
}

// Conditions.

void FileMonitor::OnConditionProcessStarted(const std::wstring& imagePath)
{
    // Start and stop take the same path and differ only in the switch: On here, Off when the
    // process stops.
    PostRuleWork("condition process started",
                 [imagePath](FileMonitor& monitor) { monitor.MatchProcessStateConditions(imagePath, Switch::On); });
}

void FileMonitor::OnConditionProcessStopped(const std::wstring& imagePath)
{
    PostRuleWork("condition process stopped",
                 [imagePath](FileMonitor& monitor) { monitor.MatchProcessStateConditions(imagePath, Switch::Off); });
}

// The file-protection document.

void FileMonitor::Update(std::shared_ptr<Cfg::FileProtection> previous, std::shared_ptr<Cfg::FileProtection> current)
{
    // Covers what runs on this thread, such as storing and expanding the document. The driver
    // requests are made in the posted work, outside this block.
    try {
        ApplyFileProtection(std::move(previous), std::move(current));
    } catch (const std::exception& error) {
        LOG_ERROR << "Failed to update file protection rules: " << error.what();
    }
}

// Does the expansion here and hands finished path lists to the rule work, which then needs neither
// the documents nor documentsMutex_.
void FileMonitor::ApplyFileProtection(std::shared_ptr<Cfg::FileProtection> previous,
                                      std::shared_ptr<Cfg::FileProtection> current)
{
    {
        // Stored before the session check. The other way round, a session created between the two
        // steps could replay the older document and this one would not be sent.
        std::lock_guard guard(documentsMutex_);
        fileProtection_ = current;
    }
    if (!session_->IsSessionCreated()) {
        LOG_INFO << "Skipping file-protect's file monitoring: Session not created";
        return;
    }
    LOG_INFO << "Updating file protection configuration (" << (current ? current->Include.size() : 0)
             << " masks to include, " << (current ? current->Exclude.size() : 0) << " masks to exclude)";
    if (!current) {
        UnmonitorAllFileChanges();
        return;
    }
    auto newIncludes = ExpandChanges(current->Include);
    // Without a previous document the old list is empty, so each new path counts as added.
    auto oldIncludes = previous ? ExpandChanges(previous->Include) : std::vector<FileChangeRule>{};
    auto newExcludes = Expand(current->Exclude);
    auto oldExcludes = previous ? Expand(previous->Exclude) : std::vector<ExtractedPathInfo>{};
    PostRuleWork("file protection update",
                 [newIncludes = std::move(newIncludes), oldIncludes = std::move(oldIncludes),
                  newExcludes = std::move(newExcludes), oldExcludes = std::move(oldExcludes)](FileMonitor& monitor) {
                     monitor.UpdateFileChanges(newIncludes, oldIncludes, newExcludes, oldExcludes);
                 });
}

// Sends only what changed, additions before removals. If the old includes are {a, b} and the new
// ones {b, c}, c is added, then a is removed, and b is not touched.
void FileMonitor::UpdateFileChanges(std::vector<FileChangeRule> newIncludes, std::vector<FileChangeRule> oldIncludes,
                                    std::vector<ExtractedPathInfo> newExcludes,
                                    std::vector<ExtractedPathInfo> oldExcludes)
{
    // The lists are taken by value so that they can be sorted here. PathDifference depends on this
    // order, and sorting again frees the method from trusting its callers for it.
    SortEntries(newIncludes);
    SortEntries(oldIncludes);
    SortEntries(newExcludes);
    SortEntries(oldExcludes);
    // A stop ends the update between two requests (StopRuleWork).
    for (const FileChangeRule& rule : PathDifference(newIncludes, oldIncludes)) {
        if (ruleWork_.IsStopping()) {
            return;
        }
        AddFileChangeRule(rule.path.Path, IncludeTypeOf(rule.path.Path), rule.startBytes, rule.countBytes);
    }
    for (const FileChangeRule& rule : PathDifference(oldIncludes, newIncludes)) {
        if (ruleWork_.IsStopping()) {
            return;
        }
        RemoveFileChangeRule(rule.path.Path, IncludeTypeOf(rule.path.Path));
    }
    // Excludes are compared apart from includes, so a path that moves from one list to the other
    // is removed as one type and added as the other.
    for (const ExtractedPathInfo& entry : PathDifference(newExcludes, oldExcludes)) {
        if (ruleWork_.IsStopping()) {
            return;
        }
        AddFileChangeRule(entry.Path, ExcludeTypeOf(entry.Path), 0, 0);
    }
    for (const ExtractedPathInfo& entry : PathDifference(oldExcludes, newExcludes)) {
        if (ruleWork_.IsStopping()) {
            return;
        }
        RemoveFileChangeRule(entry.Path, ExcludeTypeOf(entry.Path));
    }
}

// The self-defense document.

void FileMonitor::Update(std::shared_ptr<Cfg::SelfDefense> previous, std::shared_ptr<Cfg::SelfDefense> current)
{
    try {
        ApplySelfDefense(std::move(previous), std::move(current));
    } catch (const std::exception& error) {
        LOG_ERROR << "Failed to update self-defense file rules: " << error.what();
    }
}

// Follows the same steps as ApplyFileProtection, with the process conditions as a third part
// beside includes and excludes.
void FileMonitor::ApplySelfDefense(std::shared_ptr<Cfg::SelfDefense> previous,
                                   std::shared_ptr<Cfg::SelfDefense> current)
{
    {
        std::lock_guard guard(documentsMutex_);
        selfDefense_ = current;
    }
    if (!session_->IsSessionCreated()) {
        LOG_INFO << "Skipping self-defense's file monitoring: Session not created";
        return;
    }
    LOG_INFO << "Updating self defense configuration (" << (current ? current->Files.Include.size() : 0)
             << " masks to include, " << (current ? current->Files.Exclude.size() : 0) << " masks to exclude)";
    if (!current) {
        // A null document withdraws the conditional paths too, so the conditions need no handling
        // of their own here.
        UnmonitorAllFileAccesses();
        return;
    }
    auto newIncludes = Expand(current->Files.Include);
    auto oldIncludes = previous ? Expand(previous->Files.Include) : std::vector<ExtractedPathInfo>{};
    auto newExcludes = Expand(current->Files.Exclude);
    auto oldExcludes = previous ? Expand(previous->Files.Exclude) : std::vector<ExtractedPathInfo>{};
    // get() may return null for the previous document, which BuildConditionMap turns into an empty
    // map.
    auto newConditions = BuildConditionMap(current.get());
    auto oldConditions = BuildConditionMap(previous.get());
    PostRuleWork("self-defense update",
                 [newIncludes = std::move(newIncludes), oldIncludes = std::move(oldIncludes),
                  newExcludes = std::move(newExcludes), oldExcludes = std::move(oldExcludes),
                  newConditions = std::move(newConditions),
                  oldConditions = std::move(oldConditions)](FileMonitor& monitor) {
                     monitor.UpdateFileAccesses(newIncludes, oldIncludes, newExcludes, oldExcludes, newConditions,
                                                oldConditions);
                 });
}

// Brings the plain paths up to date first and the conditions after them. Each entry's own access
// is passed on when it is added; a removal needs only the path.
void FileMonitor::UpdateFileAccesses(std::vector<ExtractedPathInfo> newIncludes,
                                     std::vector<ExtractedPathInfo> oldIncludes,
                                     std::vector<ExtractedPathInfo> newExcludes,
                                     std::vector<ExtractedPathInfo> oldExcludes, const ConditionMap& newConditions,
                                     const ConditionMap& oldConditions)
{
    SortEntries(newIncludes);
    SortEntries(oldIncludes);
    SortEntries(newExcludes);
    SortEntries(oldExcludes);
    for (const ExtractedPathInfo& entry : PathDifference(newIncludes, oldIncludes)) {
        MonitorAccessPath(entry.Path, entry.Access, access_);
    }
    for (const ExtractedPathInfo& entry : PathDifference(oldIncludes, newIncludes)) {
        UnmonitorAccessPath(entry.Path, access_);
    }
    for (const ExtractedPathInfo& entry : PathDifference(newExcludes, oldExcludes)) {
        ExcludeAccessPath(entry.Path, entry.Access, access_);
    }
    for (const ExtractedPathInfo& entry : PathDifference(oldExcludes, newExcludes)) {
        UnexcludeAccessPath(entry.Path, access_);
    }
    // Conditions are compared by matcher in three passes: those only in the new map are added,
    // those only in the old map removed, and those in both updated. With old {p, q} and new {q,
    // r}, r is added, p removed and q updated.
    for (const auto& [matcher, lists] : newConditions) {
        if (oldConditions.count(matcher) == 0) {
            AddFileProcessStateCondition(matcher, lists);
        }
    }
    // The lists come from the old map, the only one that still holds what this condition listed.
    for (const auto& [matcher, lists] : oldConditions) {
        if (newConditions.count(matcher) == 0) {
            RemoveFileProcessStateCondition(matcher, lists);
        }
    }
    for (const auto& [matcher, lists] : newConditions) {
        if (oldConditions.count(matcher) != 0) {
            // The old map is passed along because the change of a kept condition can only be
            // worked out against its earlier lists.
            UpdateFileProcessStateCondition(matcher, lists, oldConditions);
        }
    }
    LOG_INFO << "Finished updating the driver on self-defense's files to be monitored.";
    // Placed last, so it is reached only after the plain paths and the conditions have all been
    // gone through.
    session_->MarkFlag();
}

// The vendor-protection document, on the calling thread.

void FileMonitor::Update(std::shared_ptr<Cfg::VendorProtection>, std::shared_ptr<Cfg::VendorProtection> current)
{
    // The previous document is not used: the new one is compared with vendorRules_, the rules
    // actually held. That is why clearing this set in OnSessionDeleted is enough to have them all
    // sent again.
    try {
        ApplyVendorProtection(std::move(current));
    } catch (const std::exception& error) {
        LOG_ERROR << "Failed to update vendor file rules: " << error.what();
    }
}

// Gathers the vendors first, then registers each one's paths with the vendor collection and merges
// them into a single wanted set, from which the driver rules are derived.
void FileMonitor::ApplyVendorProtection(std::shared_ptr<Cfg::VendorProtection> current)
{
    {
        std::lock_guard guard(documentsMutex_);
        vendorProtection_ = current;
    }
    if (!session_->IsSessionCreated()) {
        LOG_INFO << "Skipping vendor's file monitoring: Session not created";
        return;
    }
    LOG_INFO << "Updating vendor's files for monitoring";
    if (!current) {
        UnmonitorAllVendorFileAccesses();
        return;
    }
    // Vendors in document order, so that a path two vendors list carries the first one's id.
    std::vector<std::pair<std::wstring, std::vector<ExtractedPathInfo>>> vendors;
    for (const auto& vendor : current->RestrictionAccessMap.VendorAccessMap) {
        std::wstring name;
        try {
            // A name that cannot be converted costs only this vendor. Its paths do not reach the
            // wanted set, so rules held for them are withdrawn unless another vendor lists them
            // too.
            name = Common::Utf8ToWide(vendor.VendorName);
        } catch (const std::exception&) {
            LOG_ERROR << "Skipping the restricted paths of vendor " << QuotedLogText(vendor.VendorName)
                      << ": the name is not well-formed UTF-8";
            continue;
        }
        // The first entry of a name wins and later ones are ignored. The search is linear because
        // a vector is what keeps the document order.
        const bool known = std::any_of(vendors.begin(), vendors.end(),
                                       [&name](const auto& listed) { return listed.first == name; });
        if (known) {
            continue;
        }
        const std::uint64_t id = vendorInfoCollection_.GetVendorId(name);
        std::vector<ExtractedPathInfo> entries = Expand(vendor.RestrictedPath);
        // Expand works on paths alone, so the vendor's id is added to each entry afterwards.
        for (ExtractedPathInfo& entry : entries) {
            entry.VendorId = id;
        }
        vendors.emplace_back(std::move(name), std::move(entries));
    }
    ExtractedPathSet wanted;
    for (const auto& [name, entries] : vendors) {
        std::vector<RestrictedPath> restricted;
        for (const ExtractedPathInfo& entry : entries) {
            // insert does not replace an entry that is already there. If vendors with ids 1 and 2
            // both list the same path, the driver rule carries id 1, yet both vendors get the path
            // in their restricted list.
            wanted.insert(entry);
            // Only two outcomes exist: ReadWrite stays ReadWrite, and any other access kind is
            // registered as Write.
            restricted.emplace_back(entry.Path, entry.Access == PathAccessKind::ReadWrite ? AccessMask::ReadWrite
                                                                                          : AccessMask::Write);
        }
        vendorInfoCollection_.AddRestrictedPath(name, restricted);
    }
    ApplyVendorRules(wanted);
    LOG_INFO << "Finished updating the driver on vendor's files to be monitored.";
}

// Works out the difference under the lock and sends it after the lock is released, so
// documentsMutex_ is not held during the driver requests.
void FileMonitor::ApplyVendorRules(const ExtractedPathSet& wanted)
{
    std::vector<ExtractedPathInfo> toAdd;
    std::vector<ExtractedPathInfo> toRemove;
    {
        std::lock_guard guard(documentsMutex_);
        for (const ExtractedPathInfo& entry : wanted) {
            const auto held = vendorRules_.find(entry);
            // find matches by path, so the access is compared separately. A path held for Write
            // and now wanted for ReadWrite lands in both lists: the old rule in toRemove, the new
            // one in toAdd.
            if (held == vendorRules_.end() || held->Access != entry.Access) {
                toAdd.push_back(entry);
            }
        }
        for (const ExtractedPathInfo& entry : vendorRules_) {
            const auto kept = wanted.find(entry);
            if (kept == wanted.end() || kept->Access != entry.Access) {
                toRemove.push_back(entry);
            }
        }
    }
    // Withdrawn first: a path whose access changed is then sent again with the new access.
    for (const ExtractedPathInfo& entry : toRemove) {
        RemoveVendorFileAccessRule(entry);
    }
    for (const ExtractedPathInfo& entry : toAdd) {
        AddVendorFileAccessRule(entry);
    }
}

// Runs on the calling thread, like the vendor update that calls it, and not as rule work.
void FileMonitor::UnmonitorAllVendorFileAccesses()
{
    ExtractedPathSet held;
    {
        std::lock_guard guard(documentsMutex_);
        // Takes the whole set in one step under the lock, so the rules count as forgotten before
        // the first removal is sent and the loop runs over a local copy.
        held = std::exchange(vendorRules_, {});
    }
    LOG_INFO << "Un-monitoring " << held.size() << " vendor file changes";
    for (const ExtractedPathInfo& entry : held) {
        RemoveVendorFileAccessRule(entry);
    }
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
