#pragma once

// What a trace statement hands to the process-wide trace redirector.

#include "kernel/win/framework/usermode/diagnostics/TraceArgument.h"

#include <cstdint>

namespace Morvane::Kernel::Shared::Diagnostics {

// Where a statement stands: the level tag, the source file name and the function name (both
// without their folders or qualifying names) and the line.
struct TraceLocation {
    const char* tag = "";
    const char* file = "";
    const char* function = "";
    int line = 0;
};

class TraceRedirector {
public:
    virtual ~TraceRedirector() = default;
    // Formats the line from a printf-style format and its arguments and sends it to the outputs.
    // Always true: failures of tracing never reach the caller.
    virtual bool Trace(std::uint32_t level, const TraceLocation* location, const wchar_t* format,
                       TraceArguments arguments) = 0;
    virtual bool Trace(std::uint32_t level, const TraceLocation* location, const char* format,
                       TraceArguments arguments) = 0;
};

}  // namespace Morvane::Kernel::Shared::Diagnostics
