/*
 * Builds the pattern in one pass, character by character, so a backslash it adds is never escaped
 * again.
 */
#include "protection/vendors/EscapeRegex.h"

#include <string_view>

namespace Morvane::Dravik::Tervalis::Protection {

std::wstring EscapeRegex(const std::wstring& text)
{
    // Backslash and '*' are left out because they have branches of their own.
    static constexpr std::wstring_view Special = L"/[-]{}()+?.,^$|#&=!";
    std::wstring pattern;
    pattern.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\\') {
            pattern += L"\\\\";
        } else if (Special.find(c) != std::wstring_view::npos) {
            pattern += L'\\';
            pattern += c;
        } else if (c == L'*') {
            // For "a*b*" this gives "a(.*)b.*".
            pattern += i + 1 == text.size() ? L".*" : L"(.*)";
        } else {
            pattern += c;
        }
    }
    return pattern;
}

}  // namespace Morvane::Dravik::Tervalis::Protection
