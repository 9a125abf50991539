#pragma once

// Sets and maps of wide Windows-form paths in which two paths that differ only in letter case
// are one element, with the platform's one case fold (platform/text/CaseFolding.h).
//
//   PathSet paths{L"C:\\Data\\a.txt"};
//   paths.contains(L"c:\\DATA\\A.TXT");          // true
//   PathMap<FileEntry> files;                     // keyed the same way

#include "platform/text/CaseFolding.h"
#include "contracts/protection/filemonitor/WidePathSet.h"

#include <string>
#include <unordered_map>

namespace Morvane::Dravik::Tervalis::Detection {

using PathSet = Protection::WidePathSet;

template <class Value>
using PathMap = std::unordered_map<std::wstring, Value, Platform::Text::NoCaseHash, Platform::Text::NoCaseEqual>;

}  // namespace Morvane::Dravik::Tervalis::Detection
