/*
 * Clears the highest symbolic link between a limit folder and a path below it. RemoveSymlinkPath
 * first warns of links at or above the limit, then walks down from the limit one name at a time
 * and stops at the first link.
 */
#include "restoration/paths/SymlinkPath.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/fs/Links.h"
#include "platform/fs/PathMapping.h"
#include "platform/paths/WindowsPath.h"

#include <vector>

namespace Morvane::Dravik::Tervalis {

namespace {

namespace Paths = Platform::Paths;
using Common::Windows::QuotedForLog;

// A path without a native form counts as no link.
bool IsLink(const std::wstring& path)
{
    const auto native = Platform::Fs::ToNativePath(path);
    return native && Platform::Fs::IsLink(*native);
}

// The names of `path` after those of `folder`, which it lies below.
std::vector<std::wstring> NamesBelow(const std::wstring& path, const std::wstring& folder)
{
    const auto all = Paths::PathElements(Paths::RemoveTrailingSeparators(path));
    const auto skip = Paths::PathElements(Paths::RemoveTrailingSeparators(folder)).size();
    // For C:\Restored\a\b below C:\Restored this leaves a and b. The minimum keeps the start
    // within the list if the folder has more elements.
    return std::vector<std::wstring>(all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end());
}

void WarnAboutLinksAtOrAbove(const std::wstring& limit)
{
    for (std::wstring folder = Paths::RemoveTrailingSeparators(limit); !folder.empty();) {
        if (IsLink(folder)) {
            LOG_WARNING << QuotedForLog(folder)
                        << " is a symlink path at or above the recovered files folder and has been left in place.";
        }
        const std::wstring parent = Paths::RemoveTrailingSeparators(Paths::ParentPath(folder));
        // A root that is its own parent would keep the loop running for ever.
        if (parent == folder) {
            break;
        }
        folder = parent;
    }
}

}  // namespace

void RemoveSymlinkPath(const std::wstring& path, const std::wstring& limit)
{
    if (path.empty() || limit.empty()) {
        return;
    }
    // Runs before the check below, so the warnings come even for a path outside the limit.
    WarnAboutLinksAtOrAbove(limit);
    if (!Paths::IsSameOrBelow(path, limit)) {
        return;
    }
    std::wstring current = Paths::RemoveTrailingSeparators(limit);
    for (const std::wstring& name : NamesBelow(path, limit)) {
        current = Paths::JoinPath(current, name);
        const auto native = Platform::Fs::ToNativePath(current);
        if (!native) {
            return;
        }
        if (!Platform::Fs::IsLink(*native)) {
            continue;
        }
        if (const std::uint32_t error = Platform::Fs::RemoveLink(*native); error != 0) {
            LOG_WARNING << "Unable to remove symlink path: \"" << QuotedForLog(current) << "\", Error Code: " << error;
        } else {
            LOG_INFO << QuotedForLog(current) << " is a symlink path and has been removed.";
        }
        // Ends after the first link even if its removal failed, since deeper names would be looked
        // up through that link.
        return;
    }
}

}  // namespace Morvane::Dravik::Tervalis
