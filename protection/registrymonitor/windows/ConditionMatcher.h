#pragma once

// The test of a process-state condition: does its matcher, a regular expression (ECMAScript,
// letter case ignored), match the whole image path?
//
//   MatchesImagePath("(?:.*\\\\)?notepad\\.exe", L"C:\\Windows\\NOTEPAD.EXE")   // true
//
// Nothing when the matcher is not valid UTF-8 or not a valid regular expression.

#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

std::optional<bool> MatchesImagePath(std::string_view matcher, const std::wstring& imagePath);

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
