#pragma once

// Two ways of lower-casing wide text.

#include <string>

namespace Morvane::Platform::Text {

// Lower-cases the string in place with the Unicode simple case mapping (length preserving). An
// empty string returns true at once; when the mapping is unavailable the string stays unchanged
// and false is returned.
bool MakeLowerCase(std::wstring& text);

// A copy with each character passed through towlower of the current C locale.
std::wstring ToLowerCopy(const std::wstring& text);

}  // namespace Morvane::Platform::Text
