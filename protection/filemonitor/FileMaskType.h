#pragma once

// The type of a file-change mask as the driver takes it: include or exclude, absolute when the
// mask names a drive (holds a colon), relative otherwise.
//
//   IncludeTypeOf(L"C:\\Data\\*");   // FileMaskType::IncludeAbsolute
//   ExcludeTypeOf(L"*.tmp");         // FileMaskType::ExcludeRelative

#include <cstdint>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Protection {

enum class FileMaskType : std::uint32_t {
    IncludeAbsolute = 0,
    ExcludeAbsolute = 1,
    IncludeRelative = 2,
    ExcludeRelative = 3,
};

// A path that names no drive (no colon): drive-less self-defense paths apply once per drive.
inline bool IsDriveLess(std::wstring_view path) noexcept
{
    return path.find(L':') == std::wstring_view::npos;
}

inline FileMaskType IncludeTypeOf(std::wstring_view mask) noexcept
{
    return IsDriveLess(mask) ? FileMaskType::IncludeRelative : FileMaskType::IncludeAbsolute;
}

inline FileMaskType ExcludeTypeOf(std::wstring_view mask) noexcept
{
    return IsDriveLess(mask) ? FileMaskType::ExcludeRelative : FileMaskType::ExcludeAbsolute;
}

inline bool IsIncludeType(FileMaskType type) noexcept
{
    return type == FileMaskType::IncludeAbsolute || type == FileMaskType::IncludeRelative;
}

// The word of the log lines: "relative" for the relative types, else "absolute".
inline const char* FileMaskTypeWord(FileMaskType type) noexcept
{
    return type == FileMaskType::IncludeRelative || type == FileMaskType::ExcludeRelative ? "relative" : "absolute";
}

}  // namespace Morvane::Dravik::Tervalis::Protection
