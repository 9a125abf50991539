/*
 * Tries the masks of a semicolon-separated list from left to right against one path and stops at
 * the first that matches.
 */
#include "common/windows/PathMask.h"

#include "common/logging/Logger.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/TextConversion.h"
#include "platform/text/Wildcard.h"

#include <string_view>

namespace Morvane::Dravik::Common::Windows {

bool PathMatchesMask(const std::wstring& mask, const std::wstring& path)
{
    const std::size_t length = Platform::Text::Utf16Length(path);
    if (length >= Platform::Paths::MaxPath) {
        LOG_WARNING << "Trying to a match a path whose length is " << length
                    << " which is greater than or equal to MAX_PATH = " << Platform::Paths::MaxPath;
    }
    std::wstring_view rest(mask);
    while (true) {
        const std::size_t semicolon = rest.find(L';');
        // Without a further semicolon the count is npos, so substr takes all that is left as the
        // last mask.
        std::wstring_view one = rest.substr(0, semicolon);
        while (!one.empty() && one.front() == L' ') {
            one.remove_prefix(1);
        }
        // Empty masks are skipped, so an empty list matches nothing. "*.*" is compared literally
        // first because as a plain wildcard it would demand a dot in the path.
        if (!one.empty() && (one == L"*.*" || Platform::Text::MatchesWildcard(one, path, Platform::Text::Case::Insensitive))) {
            return true;
        }
        if (semicolon == std::wstring_view::npos) {
            return false;
        }
        rest.remove_prefix(semicolon + 1);
    }
}

}  // namespace Morvane::Dravik::Common::Windows
