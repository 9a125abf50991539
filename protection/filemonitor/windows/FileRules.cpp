// The rule operations of the file monitor: file-change masks, self-defense access paths (per
// drive for drive-less paths) and vendor paths, each sent to the driver session and recorded
// when the driver accepted it.

#include "protection/filemonitor/windows/FileMonitor.h"

#include "common/logging/Logger.h"
#include "protection/filemonitor/windows/FileRuleText.h"

#include <algorithm>
#include <mutex>
#include <sstream>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

// Precondition: the session exists, which this method does not check but both callers do before
// they come here. The type alone chooses the set, include types going to includedChanges_ and the
// others to excludedChanges_, so a mask must be removed with the same kind of type it was added
// with. The raw status travels in the result for the log line.
RuleResult FileMonitor::SendFileChangeRule(ListChange change, const std::wstring& mask, FileMaskType type,
                                           std::uint64_t start, std::uint64_t count)
{
    const std::uint32_t maskType = static_cast<std::uint32_t>(type);
    WidePathSet& held = IsIncludeType(type) ? includedChanges_ : excludedChanges_;
    if (change == ListChange::Add) {
        const VardenoFileRange range{start, static_cast<std::uint32_t>(count)};
        const std::uint32_t status = driverApi_->VardenoAddFileMask(session_->GetSessionId(), mask, maskType, range);
        const RuleResult result{AddSucceeded(status), status};
        if (result.succeeded) {
            held.insert(mask);
        }
        return result;
    }
    const std::uint32_t status = driverApi_->VardenoRemoveFileMask(session_->GetSessionId(), mask, maskType);
    const RuleResult result{RemoveSucceeded(status), status};
    // A refused removal leaves the mask in the set, so the set goes on matching what the driver
    // still holds.
    if (result.succeeded) {
        held.erase(mask);
    }
    return result;
}

bool FileMonitor::AddFileChangeRule(const std::wstring& mask, FileMaskType type, std::uint64_t start,
                                    std::uint64_t count)
{
    // Without a session nothing is sent or recorded, yet the answer is true: false is kept for a
    // rule the driver refused.
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << "Failed to add file change rule " << LogPath(mask) << ": Session not created";
        return true;
    }
    const RuleResult result = SendFileChangeRule(ListChange::Add, mask, type, start, count);
    if (IsIncludeType(type)) {
        // The range is logged half-open: start 100 and count 50 print as [100, 150).
        LOG_INFO << "Monitoring changes in range [" << start << ", " << start + count << ") of " << LogPath(mask)
                 << " (" << FileMaskTypeWord(type) << ") : " << result;
    } else {
        LOG_INFO << "Excluding changes to " << LogPath(mask) << " (" << FileMaskTypeWord(type) << ") : " << result;
    }
    return result.succeeded;
}

bool FileMonitor::RemoveFileChangeRule(const std::wstring& mask, FileMaskType type)
{
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << "Failed to remove file change rule " << LogPath(mask) << ": Session not created";
        return true;
    }
    // The removal goes by mask and type only, so the two zeros for start and count are never read.
    const RuleResult result = SendFileChangeRule(ListChange::Remove, mask, type, 0, 0);
    LOG_INFO << "Un-monitoring changes to " << LogPath(mask) << " (" << FileMaskTypeWord(type) << ") : " << result;
    return result.succeeded;
}

// Sends many exclusions through ruleWork_ by handing it three callbacks that work on an item's
// index: request calls the driver, settle records the outcome, describe words the log line. They
// capture the parameters and locals by reference, so they must not be called after this method has
// returned. Unlike the single-mask methods, it answers false when no session exists.
bool FileMonitor::SendExclusionList(ListChange change, const std::vector<std::wstring>& masks)
{
    const char* const doing = change == ListChange::Add ? "Excluding" : "Un-excluding";
    if (!session_->IsSessionCreated()) {
        // Not a failure: the session's start sends the lists whole.
        LOG_DEBUG << doing << " changes to a list of " << masks.size()
                  << " masks is left to the driver session's start: no session exists yet";
        return false;
    }
    // Read once, so that every request of the list goes to the same session.
    const VardenoGuid sessionId = session_->GetSessionId();
    const auto request = [&](std::size_t item) {
        // The list carries no types, so each is derived from the mask itself; describe derives it
        // the same way, which keeps the log in step with what was sent.
        const std::uint32_t maskType = static_cast<std::uint32_t>(ExcludeTypeOf(masks[item]));
        return change == ListChange::Add
                   ? driverApi_->VardenoAddFileMask(sessionId, masks[item], maskType, VardenoFileRange{0, 0})
                   : driverApi_->VardenoRemoveFileMask(sessionId, masks[item], maskType);
    };
    // The only callback that changes excludedChanges_, and only for a status that counts as
    // success in the direction asked for; a refused item leaves the set as it was.
    const auto settle = [&](std::size_t item, std::uint32_t status) {
        const bool succeeded = change == ListChange::Add ? AddSucceeded(status) : RemoveSucceeded(status);
        if (succeeded && change == ListChange::Add) {
            excludedChanges_.insert(masks[item]);
        } else if (succeeded) {
            excludedChanges_.erase(masks[item]);
        }
        return succeeded;
    };
    // Works the result out again from the status instead of taking it from settle, so it touches
    // no shared state.
    const auto describe = [&](std::size_t item, std::uint32_t status) {
        const RuleResult result{change == ListChange::Add ? AddSucceeded(status) : RemoveSucceeded(status), status};
        std::ostringstream line;
        line << doing << " changes to " << LogPath(masks[item]) << " (" << FileMaskTypeWord(ExcludeTypeOf(masks[item]))
             << ") : " << result;
        return line.str();
    };
    return ruleWork_.SendList(std::string(doing) + " changes to a list of " + std::to_string(masks.size()) + " masks",
                              masks.size(), request, settle, describe);
}

// The return value also serves ForEachTarget as its verdict on the drive: false makes it drop the
// root the target was built from. This method takes no lock; the callers that pass Excluding hold
// lock_ exclusively around it. The access kind matters only for Including, where it becomes the
// driver's access mask.
bool FileMonitor::AddFileAccessRule(const std::wstring& path, AccessRuleKind kind, PathAccessKind access,
                                    AccessSets& sets)
{
    // This check stands before the split by kind, so an exclusion is not recorded without a
    // session either, although it needs no driver. Returning true keeps the drive in drives_.
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << "Failed to add file access rule " << LogPath(path) << ": Session not created";
        return true;
    }
    if (kind == AccessRuleKind::Excluding) {
        // Exclusions stay here: CheckPathAccess consults them; the driver never sees them.
        sets.excluded.insert(path);
        LOG_INFO << "Excluding monitoring access to " << LogPath(path) << ": success";
        return true;
    }
    const std::uint32_t status =
        driverApi_->VardenoSelfDefenseAddFileItem(session_->GetSessionId(), path, DesiredAccessOf(access));
    const RuleResult result{AddSucceeded(status), status};
    if (result.succeeded) {
        sets.monitored.insert(path);
    }
    LOG_INFO << "Monitoring access to " << LogPath(path) << " with [" << PathAccessKindText(access) << "]: " << result;
    return result.succeeded;
}

// The counterpart of AddFileAccessRule, with the same meaning of the return value. The kind must
// be the one the path was added with, as it decides whether the driver is asked at all and which
// of the two sets loses the path.
bool FileMonitor::RemoveFileAccessRule(const std::wstring& path, AccessRuleKind kind, AccessSets& sets)
{
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << "Failed to remove file access rule " << LogPath(path) << ": Session not created";
        return true;
    }
    if (kind == AccessRuleKind::Excluding) {
        sets.excluded.erase(path);
        LOG_INFO << "Un-monitoring access to " << LogPath(path) << ": success";
        return true;
    }
    const std::uint32_t status = driverApi_->VardenoSelfDefenseRemoveFileItem(session_->GetSessionId(), path);
    const RuleResult result{RemoveSucceeded(status), status};
    // On refusal the path stays in monitored, since the driver still has the rule.
    if (result.succeeded) {
        sets.monitored.erase(path);
    }
    LOG_INFO << "Un-monitoring access to " << LogPath(path) << ": " << result;
    return result.succeeded;
}

// Calls back once for a path that names its drive, or once per known drive for one that does not:
// with the roots C: and D:, the path \Temp gives C:\Temp and D:\Temp. With no drives left, a
// drive-less path results in no call. The callback must not change drives_ itself, because the set
// of roots is being walked and trimmed at that moment.
void FileMonitor::ForEachTarget(const std::wstring& path, const std::function<bool(const std::wstring&)>& call)
{
    if (!IsDriveLess(path)) {
        // The answer is ignored here: a refusal of one full path says nothing about the roots in
        // drives_.
        call(path);
        return;
    }
    // A false answer removes the root for good, so later drive-less paths of every caller skip
    // that drive. Callbacks therefore answer true for a target they merely skip.
    std::erase_if(drives_, [&](const std::wstring& root) { return !call(root + path); });
}

void FileMonitor::MonitorAccessPath(const std::wstring& path, PathAccessKind access, AccessSets& sets)
{
    ForEachTarget(path, [&](const std::wstring& target) {
        return AddFileAccessRule(target, AccessRuleKind::Including, access, sets);
    });
}

void FileMonitor::ExcludeAccessPath(const std::wstring& path, PathAccessKind access, AccessSets& sets)
{
    // Held over the whole walk, so that whoever reads the exclusions under lock_ finds the path
    // excluded on all the drives or on none.
    std::unique_lock exclusive(lock_);
    ForEachTarget(path, [&](const std::wstring& target) {
        return AddFileAccessRule(target, AccessRuleKind::Excluding, access, sets);
    });
}

void FileMonitor::UnmonitorAccessPath(const std::wstring& path, AccessSets& sets)
{
    ForEachTarget(path, [&](const std::wstring& target) {
        return RemoveFileAccessRule(target, AccessRuleKind::Including, sets);
    });
}

void FileMonitor::UnexcludeAccessPath(const std::wstring& path, AccessSets& sets)
{
    // The same lock as for adding, for the same reason: the per-drive entries vanish as one step
    // for readers under lock_.
    std::unique_lock exclusive(lock_);
    ForEachTarget(path, [&](const std::wstring& target) {
        return RemoveFileAccessRule(target, AccessRuleKind::Excluding, sets);
    });
}

// Sends the path as it stands, without the per-drive expansion of ForEachTarget. A missing session
// answers true and a missing vendor id answers false; neither reaches the driver or vendorRules_.
bool FileMonitor::AddVendorFileAccessRule(const ExtractedPathInfo& entry)
{
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << "Failed to add vendor file access rule " << LogPath(entry.Path) << ": Session not created";
        return true;
    }
    if (!entry.VendorId) {
        LOG_WARNING << "Failed to add vendor file access rule " << LogPath(entry.Path) << ": Software ID is not found.";
        return false;
    }
    constexpr std::uint32_t vendorCategory = 0xFF;
    const auto softwareId = static_cast<std::uint32_t>(*entry.VendorId);
    const std::uint32_t status = driverApi_->VardenoSelfDefenseAddFileItemEx(
        session_->GetSessionId(), entry.Path, DesiredAccessOf(entry.Access), vendorCategory, softwareId);
    const RuleResult result{AddSucceeded(status), status};
    if (result.succeeded) {
        // Taken only for the change of vendorRules_, so the mutex is not held during the driver
        // call.
        std::lock_guard guard(documentsMutex_);
        vendorRules_.insert(entry);
    }
    // The id is printed in hexadecimal, 26 as 0x1a. std::hex stays set on a stream, so std::dec
    // must follow before the result is written.
    LOG_INFO << "Monitoring vendor access to " << LogPath(entry.Path) << " with [" << PathAccessKindText(entry.Access)
             << ", swId=0x" << std::hex << softwareId << std::dec << "]: " << result;
    return result.succeeded;
}

bool FileMonitor::RemoveVendorFileAccessRule(const ExtractedPathInfo& entry)
{
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << "Failed to remove vendor file access rule " << LogPath(entry.Path) << ": Session not created";
        return true;
    }
    // The removal names the path only, through the same driver call as a plain access rule, so an
    // entry without a vendor id can be removed too.
    const std::uint32_t status = driverApi_->VardenoSelfDefenseRemoveFileItem(session_->GetSessionId(), entry.Path);
    const RuleResult result{RemoveSucceeded(status), status};
    if (result.succeeded) {
        std::lock_guard guard(documentsMutex_);
        vendorRules_.erase(entry);
    }
    LOG_INFO << "Un-monitoring vendor access to " << LogPath(entry.Path) << " with ["
             << PathAccessKindText(entry.Access) << "]: " << result;
    return result.succeeded;
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
