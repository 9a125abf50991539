#pragma once

// Sets and order of wide paths in which letter case does not count, with the platform's one
// case fold (platform/text/CaseFolding.h: upper case, character by character, the same on every
// machine, never the process locale).
//
//   WidePathSet set{L"C:\\Data\\*"};
//   set.contains(L"c:\\DATA\\*");                       // true
//   SortByPathNoCase(paths);                            // "C:\A" < "c:\a\b" < "C:\B"

#include "platform/text/CaseFolding.h"
#include "contracts/protection/paths/ExtractedPathInfo.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

using WidePathSet = std::unordered_set<std::wstring, Platform::Text::NoCaseHash, Platform::Text::NoCaseEqual>;

// The case-insensitive order of paths: character by character, each upper-cased; a text that is
// a prefix of another comes first.
inline bool PathLessNoCase(std::wstring_view left, std::wstring_view right) noexcept
{
    return Platform::Text::CompareNoCase(left, right) < 0;
}

// Sorts entries by their path in that order; entries of equal paths keep their order.
inline void SortByPathNoCase(std::vector<ExtractedPathInfo>& entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](const ExtractedPathInfo& left, const ExtractedPathInfo& right) {
        return PathLessNoCase(left.Path, right.Path);
    });
}

}  // namespace Morvane::Dravik::Tervalis::Protection
