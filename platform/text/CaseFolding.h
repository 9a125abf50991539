#pragma once

// Case-insensitive comparison as Windows does it for names (registry keys, environment
// variables, paths): both sides are mapped to upper case character by character.
//
//   if (EqualsNoCase(name, L"SystemRoot")) ...
//   std::wstring key = ToUpper(L"Software\\Classes");   // L"SOFTWARE\\CLASSES"
//
// The mapping covers ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic, Armenian and the
// full-width Latin letters; other characters map to themselves. It never changes the length.

#include <string>
#include <string_view>

namespace Morvane::Platform::Text {

wchar_t ToUpper(wchar_t c) noexcept;
std::wstring ToUpper(std::wstring_view text);

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) noexcept;
// <0, 0, >0 as the upper-case forms compare.
int CompareNoCase(std::wstring_view a, std::wstring_view b) noexcept;
bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) noexcept;
bool EndsWithNoCase(std::wstring_view text, std::wstring_view suffix) noexcept;

// The same rules for UTF-8 text.
bool EqualsNoCase(std::string_view a, std::string_view b);

// A hash consistent with EqualsNoCase, for unordered containers.
struct NoCaseHash {
    std::size_t operator()(std::wstring_view text) const noexcept;
};
struct NoCaseEqual {
    bool operator()(std::wstring_view a, std::wstring_view b) const noexcept { return EqualsNoCase(a, b); }
};
struct NoCaseLess {
    bool operator()(std::wstring_view a, std::wstring_view b) const noexcept { return CompareNoCase(a, b) < 0; }
};

}  // namespace Morvane::Platform::Text
