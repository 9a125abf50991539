#pragma once

// What a path names, for the link sweep before a restore, the management protocol's checks of
// list paths and the heuristics that ignore files in a recycle bin.
//
//   IsNetworkPath(L"\\\\server\\share\\a.txt")                         -> true
//   IsInRecycleBin(L"C:\\$Recycle.Bin\\S-1-5-21-1001\\$R0A1B2C.docx")   -> true when the user's bin exists
//   IsInRecycleBin(L"C:\\dir\\file.txt")                               -> false (the whole path is asked)
//
// Header-only over platform/fs (NetworkPath.h, RecycleBin.h). Nothing logs or throws.

#include "platform/fs/NetworkPath.h"
#include "platform/fs/RecycleBin.h"
#include "platform/paths/WindowsPath.h"

#include <string>

namespace Morvane::Dravik::Tervalis {

// A UNC path or a path on a drive mapped to a network share.
inline bool IsNetworkPath(const std::wstring& path)
{
    return Platform::Fs::IsNetworkPath(path);
}

// The leading part of a path up to the separator after its third component
// ("C:\$Recycle.Bin\S-1-5-21-1001\" of a file in that folder), or the whole path when it has
// no such separator.
inline std::wstring RecycleBinCandidate(const std::wstring& path)
{
    const auto isSeparator = [](wchar_t c) { return c == L'\\'; };
    std::size_t position = path.find(L'\\');
    for (int step = 0; step < 2 && position != std::wstring::npos; ++step) {
        while (position < path.size() && isSeparator(path[position])) {
            ++position;
        }
        position = path.find(L'\\', position);
    }
    return position == std::wstring::npos ? path : path.substr(0, position + 1);
}

// Whether the path lies in a user's folder of a drive's recycle bin.
inline bool IsInRecycleBin(const std::wstring& path)
{
    return Platform::Fs::IsRecycleBinFolder(RecycleBinCandidate(path));
}

}  // namespace Morvane::Dravik::Tervalis
