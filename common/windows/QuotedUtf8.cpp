#include "common/windows/QuotedUtf8.h"

#include "platform/text/TextConversion.h"

#include <cstdio>

namespace Morvane::Dravik::Common::Windows {

namespace {

std::string Escaped(std::wstring_view text, bool escapeQuotes)
{
    std::string out;
    std::size_t runStart = 0;
    const auto flush = [&](std::size_t end) {
        out += Platform::Text::WideToUtf8(text.substr(runStart, end - runStart));
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<char32_t>(text[i]);
        char escape[12] = {};
        if (c == U'\n') {
            std::snprintf(escape, sizeof escape, "\\n");
        } else if (c == U'\r') {
            std::snprintf(escape, sizeof escape, "\\r");
        } else if (c == U'\t') {
            std::snprintf(escape, sizeof escape, "\\t");
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
        } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
        } else if (escapeQuotes && (c == U'"' || c == U'&')) {
            std::snprintf(escape, sizeof escape, "&%c", static_cast<char>(c));
        } else {
            continue;
        }
        flush(i);
        out += escape;
        runStart = i + 1;
    }
    flush(text.size());
    return out;
}

}  // namespace

std::ostream& WriteQuotedUtf8(std::ostream& stream, const std::wstring& text)
{
    stream << '"' << Escaped(text, false) << '"';
    return stream;
}

std::string QuotedForLog(std::wstring_view text)
{
    return "\"" + Escaped(text, true) + "\"";
}

std::string EscapedUtf8(std::wstring_view text)
{
    return Escaped(text, false);
}

}  // namespace Morvane::Dravik::Common::Windows
