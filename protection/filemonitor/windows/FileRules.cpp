// The rule operations of the file monitor: file-change masks, self-defense access paths (per
// drive for drive-less paths) and vendor paths, each sent to the driver session and recorded
// when the driver accepted it.

#include "protection/filemonitor/windows/FileMonitor.h"

#include "common/logging/Logger.h"
#include "protection/filemonitor/windows/FileRuleText.h"

#include <algorithm>
#include <mutex>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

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
    if (result.succeeded) {
        held.erase(mask);
    }
    return result;
}

bool FileMonitor::AddFileChangeRule(const std::wstring& mask, FileMaskType type, std::uint64_t start,
                                    std::uint64_t count)
{
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << "Failed to add file change rule " << LogPath(mask) << ": Session not created";
        return true;
    }
    const RuleResult result = SendFileChangeRule(ListChange::Add, mask, type, start, count);
    if (IsIncludeType(type)) {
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
    const RuleResult result = SendFileChangeRule(ListChange::Remove, mask, type, 0, 0);
    LOG_INFO << "Un-monitoring changes to " << LogPath(mask) << " (" << FileMaskTypeWord(type) << ") : " << result;
    return result.succeeded;
}

void FileMonitor::SendExclusionList(ListChange change, const std::vector<std::wstring>& masks)
{
    const char* const doing = change == ListChange::Add ? "Excluding" : "Un-excluding";
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << doing << " changes to a list of " << masks.size() << " masks failed: Session not created";
        return;
    }
    // A driver that refuses one mask of a list refuses the next ones for the same reason: the
    // first refusals say which and why, the closing line how many.
    constexpr std::size_t refusalsLogged = 10;
    std::size_t sent = 0;
    std::size_t refused = 0;
    for (const std::wstring& mask : masks) {
        if (stopping_.load()) {
            LOG_INFO << doing << " changes to a list of " << masks.size() << " masks stopped as the service stops: "
                     << masks.size() - sent << " of them not sent";
            return;
        }
        const FileMaskType type = ExcludeTypeOf(mask);
        const RuleResult result = SendFileChangeRule(change, mask, type, 0, 0);
        ++sent;
        if (result.succeeded) {
            LOG_DEBUG << doing << " changes to " << LogPath(mask) << " (" << FileMaskTypeWord(type) << ") : " << result;
        } else if (++refused <= refusalsLogged) {
            LOG_WARNING << doing << " changes to " << LogPath(mask) << " (" << FileMaskTypeWord(type) << ") : " << result;
        }
    }
    LOG_INFO << doing << " changes to a list of " << masks.size() << " masks: " << masks.size() - refused
             << " accepted, " << refused << " refused";
}

bool FileMonitor::AddFileAccessRule(const std::wstring& path, AccessRuleKind kind, PathAccessKind access,
                                    AccessSets& sets)
{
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
    if (result.succeeded) {
        sets.monitored.erase(path);
    }
    LOG_INFO << "Un-monitoring access to " << LogPath(path) << ": " << result;
    return result.succeeded;
}

void FileMonitor::ForEachTarget(const std::wstring& path, const std::function<bool(const std::wstring&)>& call)
{
    if (!IsDriveLess(path)) {
        call(path);
        return;
    }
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
    std::unique_lock exclusive(lock_);
    ForEachTarget(path, [&](const std::wstring& target) {
        return RemoveFileAccessRule(target, AccessRuleKind::Excluding, sets);
    });
}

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
        std::lock_guard guard(documentsMutex_);
        vendorRules_.insert(entry);
    }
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
