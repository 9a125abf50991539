#include "common/identity/ConnectionInfo.h"

#include "common/windows/QuotedUtf8.h"

#include <cstdint>
#include <cstdio>

namespace Morvane::Dravik::Tervalis {

namespace {

// The SID as UTF-8 with its control characters escaped; a unit that is no Unicode scalar value
// (a lone surrogate, a value past U+10FFFF) is written as \uXXXX or \UXXXXXXXX.
std::string SidForLog(const std::wstring& sid)
{
    std::string text;
    std::size_t runStart = 0;
    for (std::size_t i = 0; i <= sid.size(); ++i) {
        const auto code = i < sid.size() ? static_cast<std::uint32_t>(sid[i]) : 0;
        const bool invalid = i < sid.size() && (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF));
        if (!invalid && i < sid.size()) {
            continue;
        }
        text += Common::Windows::EscapedUtf8(std::wstring_view(sid).substr(runStart, i - runStart));
        if (invalid) {
            char escape[16];
            std::snprintf(escape, sizeof escape, code > 0xFFFF ? "\\U%08X" : "\\u%04X", static_cast<unsigned>(code));
            text += escape;
        }
        runStart = i + 1;
    }
    return text;
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const ConnectionInfo& info)
{
    stream << "[" << std::dec << info.connectionId << ", " << SidForLog(info.sid) << " (SID)" << "]";
    return stream;
}

}  // namespace Morvane::Dravik::Tervalis
