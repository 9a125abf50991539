#pragma once

// Tracing switched on from the registry for the life of an object. A trace frame configures the
// process-wide trace redirector from the component's values under
// HKEY_LOCAL_MACHINE\SOFTWARE\Morvane\<component> (REG_DWORD; any other type or a missing value
// gives the default), opens the log file and writes the log header; when the frame ends it runs
// log retention, writes an "End" line and waits for a background retention run.
//
//   "TraceLevel"   default 7: bit n enables level n (E, W, T, V)
//   "TraceOutput"  default 1: bit 0 log file, bit 1 console, bit 2 debugger
//   "TraceFormat"  default 1: bit 0 time stamp, bit 1 source location

#include "kernel/win/framework/usermode/diagnostics/TraceRedirector.h"

#include <cstdint>
#include <string>

namespace Morvane::Kernel::UserMode::Diagnostics {

namespace Detail {
template <unsigned... Bits>
constexpr std::uint32_t BitsOf() noexcept
{
    return ((std::uint32_t{1} << Bits) | ... | 0u);
}
}  // namespace Detail

inline constexpr std::uint32_t DefaultTraceLevel = Detail::BitsOf<0, 1, 2>();
inline constexpr std::uint32_t DefaultTraceOutput = Detail::BitsOf<0>();
inline constexpr std::uint32_t DefaultTraceFormat = Detail::BitsOf<0>();

// Sets the redirector's component, build, level mask, outputs and format from the registry
// (the defaults where a value is missing), opening the log file before the other outputs and
// formats change and writing the header after them. Always true.
bool Configure(TraceRedirector& redirector, const std::wstring& component, std::uint32_t buildNumber,
               std::uint32_t defaultLevel, std::uint32_t defaultOutput, std::uint32_t defaultFormat);

class TraceFrame {
public:
    // Configure on the process-wide redirector with the defaults.
    TraceFrame(const std::wstring& component, std::uint32_t buildNumber);
    ~TraceFrame();
    TraceFrame(const TraceFrame&) = delete;
    TraceFrame& operator=(const TraceFrame&) = delete;
};

}  // namespace Morvane::Kernel::UserMode::Diagnostics
