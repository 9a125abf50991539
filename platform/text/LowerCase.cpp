/*
 * Lower-cases wide text one character at a time, either with a fixed UTF-8 locale or with whatever
 * C locale is current.
 */
#include "platform/text/LowerCase.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace Morvane::Platform::Text {

namespace {

// The process-independent Unicode character classes, created once.
locale_t UnicodeLocale()
{
    // The static is initialised once, even with concurrent first calls, and a failed creation is
    // kept too, so later calls also get null.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

bool MakeLowerCase(std::wstring& text)
{
    if (text.empty()) {
        return true;
    }
    const locale_t locale = UnicodeLocale();
    if (locale == static_cast<locale_t>(nullptr)) {
        return false;
    }
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), locale));
    }
    return true;
}

std::wstring ToLowerCopy(const std::wstring& text)
{
    std::wstring lower(text);
    for (wchar_t& c : lower) {
        // The result depends on the last setlocale call.
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return lower;
}

}  // namespace Morvane::Platform::Text
