/*
 * Hashes and compares image paths by their elements. Both functions split with PathElements, and
 * they must keep doing so: equal paths with different hashes would break grouping by hash.
 */
#include "protocol/server/ImagePathGrouping.h"

#include "platform/paths/WindowsPath.h"

namespace Morvane::Dravik::Tervalis::Http {

std::uint64_t HashPath(std::wstring_view path)
{
    constexpr std::uint64_t M = 0xc6a4a7935bd1e995ULL;
    std::uint64_t hash = 0;
    const auto add = [&hash](wchar_t character) {
        // The cast to 32 unsigned bits comes before widening, so a signed wchar_t is not
        // sign-extended.
        std::uint64_t k = static_cast<std::uint32_t>(Platform::Paths::IsSeparator(character) ? L'\\' : character);
        k *= M;
        k ^= k >> 47;
        k *= M;
        hash ^= k;
        hash *= M;
        hash += 0xe6546b64;
    };
    // By elements, as SameImagePath compares: a doubled separator adds nothing.
    bool first = true;
    for (const std::wstring& element : Platform::Paths::PathElements(path)) {
        if (!first) {
            // Marks the boundary; without it, "ab", "c" and "a", "bc" would feed in the same
            // characters.
            add(L'\\');
        }
        first = false;
        for (const wchar_t character : element) {
            add(character);
        }
    }
    return hash;
}

bool SameImagePath(std::wstring_view a, std::wstring_view b)
{
    return Platform::Paths::PathElements(a) == Platform::Paths::PathElements(b);
}

}  // namespace Morvane::Dravik::Tervalis::Http
