/*
 * Writes a failed call's error to the trace as narrow text, absorbing any exception raised on the
 * way so that noexcept callers can use it.
 */
#include "kernel/win/vardeno/dll/CommonErrorTrace.h"

#include "core/common/ErrorText.h"
#include "kernel/win/framework/usermode/diagnostics/Trace.h"

#include <string>

namespace Morvane::Kernel::Vardeno::Dll {

void TraceCommonError(const char* message, const Common::Error& error) noexcept
{
    try {
        // Checked first, so that no text is formatted when error tracing is off.
        if (!UserMode::Diagnostics::IsLevelEnabled(UserMode::Diagnostics::TraceLevel::kError)) {
            return;
        }
        const std::wstring text = Common::FormatError(error);
        std::string narrow;
        narrow.reserve(text.size());
        for (const wchar_t unit : text) {
            // Keeps the low byte only: U+00E9 becomes 0xE9, while U+0416 becomes 0x16.
            narrow.push_back(static_cast<char>(static_cast<unsigned char>(unit & 0xFF)));
        }
        VARDENO_TRACE_AS("TRACE_COMMON_ERROR", 0, "E", "%s: %s\n", message, narrow);
    } catch (...) {
        // Tracing never fails its caller.
    }
}

}  // namespace Morvane::Kernel::Vardeno::Dll
