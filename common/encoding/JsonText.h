#pragma once

// A text as a JSON string, for the few documents written by hand rather than through a JSON
// library (their layout is fixed by the peer that reads them):
//
//   std::string out;
//   AppendJsonString(out, "a\"b\n");                          // "a\"b\n" with its quotes
//   AppendJsonString(out, "http://x", JsonSlash::Escaped);    // "http:\/\/x"
//
// Escapes '"', '\\', the short forms \b \f \n \r \t and every other control character as
// \u00XX (lower-case hex); with JsonSlash::Escaped also '/'. Other bytes are copied as they are,
// so UTF-8 text stays UTF-8.

#include <string>
#include <string_view>

namespace Morvane::Dravik::Common {

enum class JsonSlash { AsIs, Escaped };

inline void AppendJsonString(std::string& out, std::string_view text, JsonSlash slash = JsonSlash::AsIs)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '/':
            out += slash == JsonSlash::Escaped ? "\\/" : "/";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

}  // namespace Morvane::Dravik::Common
