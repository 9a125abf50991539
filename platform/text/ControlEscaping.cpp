/*
 * Copies text to UTF-8 in runs: ordinary characters are only skipped over, and a character that
 * needs an escape first flushes the run before it.
 */
#include "platform/text/ControlEscaping.h"

#include "platform/text/TextConversion.h"

#include <cstdio>

namespace Morvane::Platform::Text {

std::string EscapeControlCharacters(std::wstring_view text, bool markQuotes)
{
    std::string out;
    std::size_t runStart = 0;
    const auto flush = [&](std::size_t end) { out += WideToUtf8(text.substr(runStart, end - runStart)); };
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
        } else if (markQuotes && (c == U'"' || c == U'&')) {
            std::snprintf(escape, sizeof escape, "&%c", static_cast<char>(c));
        } else {
            continue;
        }
        flush(i);
        out += escape;
        // The next run starts after the escaped character. For a, line break, b: flush(1) writes
        // a, the escape follows, and the final flush writes b from index 2.
        runStart = i + 1;
    }
    flush(text.size());
    return out;
}

}  // namespace Morvane::Platform::Text
