#include "common/identity/ConnectionInfo.h"

#include "common/logging/Logger.h"

#include <stdexcept>

namespace Morvane::Dravik::Tervalis {

namespace {

std::string StrictUtf8(const std::wstring& text)
{
    for (wchar_t c : text) {
        const auto code = static_cast<std::uint32_t>(c);
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            throw std::range_error("wstring_convert::to_bytes");
        }
    }
    return Logging::ToUtf8(text);
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const ConnectionInfo& info)
{
    const std::string sid = StrictUtf8(info.sid);
    stream << "[" << std::dec << info.connectionId << ", " << sid << " (SID)" << "]";
    return stream;
}

}  // namespace Morvane::Dravik::Tervalis
