#pragma once

// Removing symbolic links on the way to a folder, so that files the driver writes below a folder
// of ours land in that folder and not where a link points.
//
//   RemoveSymlinkPath(L"C:\\Restored\\server\\share\\dir", L"C:\\Restored");
//   // C:\Restored\server a link: removed (its target untouched), logged at info
//   // C:\Restored itself a link: left in place, with a warning naming it
//
// Only links strictly below `limit` are removed: the highest link below it on the way to `path`
// (what lies behind that link belongs to its target and is not looked at). Links at `limit` or
// above it stay, each with a warning: they are not ours to remove. A `path` that is not below
// `limit` removes nothing. Stand-in: Windows also removes directory junctions; here symbolic links
// are the links (platform/fs/Links.h). Failures are logged, never thrown; any thread.

#include <string>

namespace Morvane::Dravik::Tervalis {

void RemoveSymlinkPath(const std::wstring& path, const std::wstring& limit);

}  // namespace Morvane::Dravik::Tervalis
