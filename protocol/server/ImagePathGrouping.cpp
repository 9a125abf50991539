#include "protocol/server/ImagePathGrouping.h"

#include "platform/paths/WindowsPath.h"

namespace Morvane::Dravik::Tervalis::Http {

std::uint64_t HashPath(std::wstring_view path) noexcept
{
    constexpr std::uint64_t M = 0xc6a4a7935bd1e995ULL;
    std::uint64_t hash = 0;
    for (const wchar_t character : path) {
        std::uint64_t k = static_cast<std::uint32_t>(Platform::Paths::IsSeparator(character) ? L'\\' : character);
        k *= M;
        k ^= k >> 47;
        k *= M;
        hash ^= k;
        hash *= M;
        hash += 0xe6546b64;
    }
    return hash;
}

bool SameImagePath(std::wstring_view a, std::wstring_view b)
{
    return Platform::Paths::PathElements(a) == Platform::Paths::PathElements(b);
}

}  // namespace Morvane::Dravik::Tervalis::Http
