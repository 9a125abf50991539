/*
 * Tests a path against a list entry, first as a mask, then as a folder.
 */
#include "platform/paths/ListedPath.h"

#include "platform/paths/WindowsPath.h"
#include "platform/text/Wildcard.h"

namespace Morvane::Platform::Paths {

bool ListedPathCovers(std::wstring_view listed, std::wstring_view path)
{
    if (Text::MatchesWildcard(listed, path, Text::Case::Insensitive)) {
        return true;
    }
    // An empty entry is excluded because IsSameOrBelow would accept it for paths beginning with a
    // separator.
    return !listed.empty() && listed.find_first_of(L"*?") == std::wstring_view::npos && IsSameOrBelow(path, listed);
}

}  // namespace Morvane::Platform::Paths
