#pragma once

// Helpers for Windows-form paths kept as wide text ("C:\Data\a.txt", "\\server\share\x",
// "\Device\HarddiskVolume2\x", "\\?\C:\x"). Both '\' and '/' count as separators; results use
// '\'. Names compare case-insensitively. These never touch the disk: platform/fs maps a
// Windows path to a native one.
//
//   JoinPath(L"C:\\Data", L"a.txt")      -> L"C:\\Data\\a.txt"
//   ParentPath(L"C:\\Data\\a.txt")       -> L"C:\\Data"
//   FileName / Stem / Extension          -> L"a.txt" / L"a" / L".txt"
//   RootName(L"\\\\srv\\share\\x")       -> L"\\\\srv\\share"
//   PathElements(L"C:\\a\\")             -> {L"C:", L"\\", L"a", L"."}
//   PathsEqual(L"c:/DATA", L"C:\\data")  -> true

#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Paths {

inline constexpr wchar_t Separator = L'\\';
// MAX_PATH of Windows, in characters.
inline constexpr std::size_t MaxPath = 260;

bool IsSeparator(wchar_t c) noexcept;

// Every '/' replaced by '\'.
std::wstring MakePreferred(std::wstring_view path);

// The root name: "C:", "\\server\share", "\\?\C:", "\\?\UNC\server\share", "\??\C:",
// "\\.\C:", "\Device\HarddiskVolume2"; empty when the path has none.
std::wstring_view RootName(std::wstring_view path) noexcept;
// The drive letter (upper case) of a path whose root name is "C:", "\\?\C:", "\??\C:" or
// "\\.\C:"; 0 otherwise.
wchar_t DriveLetter(std::wstring_view path) noexcept;
// True when the path has a root name and a root separator, or is a UNC or device path.
bool IsAbsolute(std::wstring_view path) noexcept;

// left + '\' + right, without doubling the separator; no separator after an empty left side
// or a side ending in ':'; a right side that starts with a separator is appended as it is.
std::wstring JoinPath(std::wstring_view left, std::wstring_view right);

// Everything before the last element (the root keeps its separator: "C:\a" -> "C:\").
std::wstring ParentPath(std::wstring_view path);
// The last element; empty when the path ends in a separator.
std::wstring FileName(std::wstring_view path);
// The file name's last '.' and what follows; empty for names without a dot, "." and "..".
std::wstring Extension(std::wstring_view path);
// The file name without its extension.
std::wstring Stem(std::wstring_view path);

// The elements as a path iterator yields them: the root name, the root separator, each name,
// and "." for a trailing separator.
std::vector<std::wstring> PathElements(std::wstring_view path);

// Upper-case form for comparisons and keys.
std::wstring FoldCase(std::wstring_view path);
// Case-insensitive equality, '/' and '\' treated alike.
bool PathsEqual(std::wstring_view a, std::wstring_view b) noexcept;
// True when path is folder itself or lies below it (compared case-insensitively, by elements).
bool IsSameOrBelow(std::wstring_view path, std::wstring_view folder) noexcept;

// The path without separators at its end, except the one right after a root name ("C:\").
std::wstring RemoveTrailingSeparators(std::wstring_view path);

}  // namespace Morvane::Platform::Paths
