#include "platform/text/Wildcard.h"

#include "platform/text/CaseFolding.h"

namespace Morvane::Platform::Text {

// On a mismatch only the last star backtracks, which is enough: a later star can absorb
// whatever an earlier one would have.
bool MatchesWildcard(std::wstring_view mask, std::wstring_view text, Case mode)
{
    const auto same = [mode](wchar_t a, wchar_t b) { return mode == Case::Sensitive ? a == b : ToUpper(a) == ToUpper(b); };
    std::size_t m = 0;
    std::size_t t = 0;
    std::size_t starMask = std::wstring_view::npos;
    std::size_t starText = 0;
    while (t < text.size()) {
        if (m < mask.size() && mask[m] == L'*') {
            starMask = m++;
            starText = t;
        } else if (m < mask.size() && (mask[m] == L'?' || same(mask[m], text[t]))) {
            ++m;
            ++t;
        } else if (starMask != std::wstring_view::npos) {
            m = starMask + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == L'*') {
        ++m;
    }
    return m == mask.size();
}

}  // namespace Morvane::Platform::Text
