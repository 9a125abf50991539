// The process-state conditions of the file monitor: each condition's Include and Exclude paths
// are in force while a process whose image path matches the condition's matcher runs. The
// conditional sets hold what was sent: for a drive-less path, the root of each drive followed by
// the path, so that the stop of a matching process, the removal and the update of the condition
// find and withdraw every per-drive rule.

#include "protection/filemonitor/windows/FileMonitor.h"

#include "common/logging/Logger.h"
#include "protection/conditions/ProcessStateMatcher.h"
#include "protection/filemonitor/windows/FileRuleText.h"

#include <algorithm>
#include <iterator>
#include <mutex>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

// The entries of `from` whose path `without` lacks (both in the case-insensitive path order).
std::vector<ExtractedPathInfo> Missing(const std::vector<ExtractedPathInfo>& from,
                                       const std::vector<ExtractedPathInfo>& without)
{
    std::vector<ExtractedPathInfo> result;
    // Both ranges must already be sorted by PathLessNoCase, or the result is undefined;
    // UpdateFileProcessStateCondition sorts them first. Only Path is compared: {a, b, c} without
    // {B} gives {a, c}. Duplicates are matched one for one, so a path listed twice in the first
    // range and once in the second comes out once.
    std::set_difference(from.begin(), from.end(), without.begin(), without.end(), std::back_inserter(result),
                        [](const ExtractedPathInfo& left, const ExtractedPathInfo& right) {
                            return PathLessNoCase(left.Path, right.Path);
                        });
    return result;
}

}  // namespace

// Puts an Include path in force on each drive it applies to. The check is made per target, not per
// entry, because a drive-less path may be held on some drives and not on others. conditionAccess_
// is shared by the conditions, so a path named by two of them is sent to the driver once.
void FileMonitor::MonitorConditionalFileAccess(const ExtractedPathInfo& entry)
{
    ForEachTarget(entry.Path, [&](const std::wstring& target) {
        if (conditionAccess_.monitored.contains(target)) {
            LOG_INFO << "Not monitoring of " << LogPath(target) << " because it was already monitored";
            // True, because a skipped target is no fault of the drive; false would make
            // ForEachTarget drop it.
            return true;
        }
        return AddFileAccessRule(target, AccessRuleKind::Including, entry.Access, conditionAccess_);
    });
}

void FileMonitor::ExcludeConditionalFileAccess(const ExtractedPathInfo& entry)
{
    // Taken before the lookup, so that the check and the insertion are one step for others using
    // lock_. AddFileAccessRule does not lock, so it can be called while this is held.
    std::unique_lock exclusive(lock_);
    ForEachTarget(entry.Path, [&](const std::wstring& target) {
        if (conditionAccess_.excluded.contains(target)) {
            LOG_INFO << "Not excluding monitoring of " << LogPath(target) << " because it was already monitored";
            return true;
        }
        return AddFileAccessRule(target, AccessRuleKind::Excluding, entry.Access, conditionAccess_);
    });
}

// May be called for a path that was never sent, as when the condition's process did not run: the
// lookup turns that into a logged skip. This is why the callers need not ask whether the process
// runs before withdrawing.
void FileMonitor::UnmonitorConditionalFileAccess(const ExtractedPathInfo& entry)
{
    ForEachTarget(entry.Path, [&](const std::wstring& target) {
        if (!conditionAccess_.monitored.contains(target)) {
            LOG_INFO << "Skipping un-monitoring of " << LogPath(target) << " because it was already not monitored";
            return true;
        }
        return RemoveFileAccessRule(target, AccessRuleKind::Including, conditionAccess_);
    });
}

void FileMonitor::UnexcludeConditionalFileAccess(const ExtractedPathInfo& entry)
{
    // Covers both the lookup and the erasure on all the drives, as in
    // ExcludeConditionalFileAccess.
    std::unique_lock exclusive(lock_);
    ForEachTarget(entry.Path, [&](const std::wstring& target) {
        if (!conditionAccess_.excluded.contains(target)) {
            LOG_INFO << "Skipping un-excluding monitoring of " << LogPath(target)
                     << " because it was already not excluded for monitoring";
            return true;
        }
        return RemoveFileAccessRule(target, AccessRuleKind::Excluding, conditionAccess_);
    });
}

bool FileMonitor::IsConditionProcessRunning(const std::string& matcher)
{
    // A matcher that is not well-formed UTF-8 gets its error line here; the collection logs a
    // malformed regular expression itself and answers false.
    return ProcessMatcherText(matcher) && processInfoCollection_.IsImageRunning(matcher);
}

// Records the condition whether or not its process runs, and puts its paths in force only if it
// does. With the process absent, the recorded paths wait for MatchProcessStateConditions to apply
// them when a matching image is switched on.
void FileMonitor::AddFileProcessStateCondition(const std::string& matcher, const ConditionLists& lists)
{
    // Asked once for both lists, so that all entries of the condition are treated alike even if
    // the process starts or ends meanwhile.
    const bool running = IsConditionProcessRunning(matcher);
    ConditionPaths paths;
    for (const ExtractedPathInfo& entry : lists.include) {
        if (running) {
            MonitorConditionalFileAccess(entry);
        } else {
            LOG_INFO << "Skipping monitoring of " << LogPath(entry.Path) << " because " << QuotedLogText(matcher)
                     << " condition process is not running.";
        }
        // Outside the branch on purpose: a skipped entry must be recorded too, or the later start
        // of the process would not find it.
        paths.include.insert(entry);
    }
    for (const ExtractedPathInfo& entry : lists.exclude) {
        if (running) {
            ExcludeConditionalFileAccess(entry);
        } else {
            LOG_INFO << "Skipping excluding monitoring of " << LogPath(entry.Path) << " because "
                     << QuotedLogText(matcher) << " condition process is not running.";
        }
        paths.exclude.insert(entry);
    }
    conditions_.emplace(matcher, std::move(paths));
    LOG_INFO << "Successfully added file process state condition for " << LogText(matcher);
}

// Withdraws the paths of the lists passed in, not those stored in conditions_, so the caller must
// pass the lists the condition had in force. Entries that were never sent are skipped by the two
// helpers.
void FileMonitor::RemoveFileProcessStateCondition(const std::string& matcher, const ConditionLists& lists)
{
    for (const ExtractedPathInfo& entry : lists.include) {
        UnmonitorConditionalFileAccess(entry);
    }
    for (const ExtractedPathInfo& entry : lists.exclude) {
        UnexcludeConditionalFileAccess(entry);
    }
    conditions_.erase(matcher);
    LOG_INFO << "Successfully removed file process state condition for " << LogText(matcher);
}

// Acts only on what differs between the previous lists in oldConditions and the new ones, so rules
// present in both stay in force without a gap. Going from includes {A, B} to {B, C}, C is
// monitored, A is withdrawn and B is not touched.
void FileMonitor::UpdateFileProcessStateCondition(const std::string& matcher, const ConditionLists& lists,
                                                  const ConditionMap& oldConditions)
{
    const auto old = oldConditions.find(matcher);
    if (old == oldConditions.end()) {
        LOG_ERROR << "Not updating file process state condition for " << QuotedLogText(matcher)
                  << " because previous condition cannot be found";
        return;
    }
    // Both lookups come before the first change, so an update that cannot be carried out leaves
    // the rules and the stored condition as they were.
    const auto current = conditions_.find(matcher);
    if (current == conditions_.end()) {
        LOG_ERROR << "Not updating file process state condition for " << QuotedLogText(matcher)
                  << " because it cannot be found";
        return;
    }
    // A reference into conditions_, so the insertions and erasures below change the stored
    // condition that MatchProcessStateConditions reads.
    ConditionPaths& paths = current->second;
    // Copies, because sorting happens in place and both sources are const.
    std::vector<ExtractedPathInfo> newIncludes = lists.include;
    std::vector<ExtractedPathInfo> newExcludes = lists.exclude;
    std::vector<ExtractedPathInfo> oldIncludes = old->second.include;
    std::vector<ExtractedPathInfo> oldExcludes = old->second.exclude;
    const bool running = IsConditionProcessRunning(matcher);
    // All four lists need the order that Missing compares by; leaving one unsorted would break the
    // difference.
    SortByPathNoCase(newIncludes);
    SortByPathNoCase(newExcludes);
    SortByPathNoCase(oldIncludes);
    SortByPathNoCase(oldExcludes);

    for (const ExtractedPathInfo& entry : Missing(newIncludes, oldIncludes)) {
        if (running) {
            MonitorConditionalFileAccess(entry);
        } else {
            LOG_INFO << "Skipping monitoring of " << LogPath(entry.Path) << " because " << QuotedLogText(matcher)
                     << " condition process is not running.";
        }
        paths.include.insert(entry);
    }
    // No look at running here: the process may have ended or never started, and targets that are
    // not held are skipped. The stored entry goes in either case, so a later start does not bring
    // the path back.
    for (const ExtractedPathInfo& entry : Missing(oldIncludes, newIncludes)) {
        UnmonitorConditionalFileAccess(entry);
        paths.include.erase(entry);
    }
    for (const ExtractedPathInfo& entry : Missing(newExcludes, oldExcludes)) {
        if (running) {
            ExcludeConditionalFileAccess(entry);
        } else {
            LOG_INFO << "Skipping excluding monitoring of " << LogPath(entry.Path) << " because "
                     << QuotedLogText(matcher) << " condition process is not running.";
        }
        paths.exclude.insert(entry);
    }
    // As with the includes, the withdrawal and the erasure do not depend on whether the process
    // runs.
    for (const ExtractedPathInfo& entry : Missing(oldExcludes, newExcludes)) {
        UnexcludeConditionalFileAccess(entry);
        paths.exclude.erase(entry);
    }
    LOG_INFO << "Successfully updated file process state condition for " << LogText(matcher);
}

// Applies or withdraws the paths of every condition that the image path matches, not just the
// first. The helpers change conditionAccess_ and drives_ but not conditions_, which keeps this
// loop's iteration valid; a helper that edited conditions_ could break it.
void FileMonitor::MatchProcessStateConditions(const std::wstring& imagePath, Switch to)
{
    for (const auto& [matcher, paths] : conditions_) {
        // A matcher that cannot be made is logged and matches nothing; the next condition goes on.
        const std::optional<ProcessStateMatcher> expression = ProcessStateMatcher::Make(matcher);
        if (!expression || !expression->Matches(imagePath)) {
            continue;
        }
        if (to == Switch::On) {
            LOG_INFO << "Found a matching process state condition for " << QuotedLogText(matcher)
                     << ", monitoring and excluding monitoring file accesses...";
            for (const ExtractedPathInfo& entry : paths.include) {
                MonitorConditionalFileAccess(entry);
            }
            for (const ExtractedPathInfo& entry : paths.exclude) {
                ExcludeConditionalFileAccess(entry);
            }
        } else {
            LOG_INFO << "Found a matching process state condition for " << QuotedLogText(matcher)
                     << ", un-monitoring and un-excluding monitoring file accesses...";
            // Repeated calls do no harm: once a target has been withdrawn, the helpers find it
            // gone from conditionAccess_ and skip it.
            for (const ExtractedPathInfo& entry : paths.include) {
                UnmonitorConditionalFileAccess(entry);
            }
            for (const ExtractedPathInfo& entry : paths.exclude) {
                UnexcludeConditionalFileAccess(entry);
            }
        }
    }
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
