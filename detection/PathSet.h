#pragma once

// Sets and maps of wide Windows-form paths in which two paths that differ only in letter case
// are one element, with the platform's one case fold (platform/text/CaseFolding.h).
//
//   PathSet paths{L"C:\\Data\\a.txt"};
//   paths.contains(L"c:\\DATA\\A.TXT");          // true
//   PathMap<FileEntry> files;                     // keyed the same way
//   bytes += PathRecordBytes(path);               // what keeping it in a set takes, counted

#include "platform/text/CaseFolding.h"
#include "contracts/protection/filemonitor/WidePathSet.h"

#include <cstddef>
#include <string>
#include <unordered_map>

namespace Morvane::Dravik::Tervalis::Detection {

using PathSet = Protection::WidePathSet;

// What one path kept in a PathSet takes besides its characters: the set's node and its share of the
// buckets, and the allocator's own words around the node and the characters.
inline constexpr std::size_t PathRecordOverheadBytes = 96;

// What keeping `path` in a PathSet takes, as the heuristics count their records of an accessor.
inline std::size_t PathRecordBytes(const std::wstring& path) noexcept
{
    return path.size() * sizeof(wchar_t) + PathRecordOverheadBytes;
}

template <class Value>
using PathMap = std::unordered_map<std::wstring, Value, Platform::Text::NoCaseHash, Platform::Text::NoCaseEqual>;

}  // namespace Morvane::Dravik::Tervalis::Detection
