#pragma once

// Debug lines of the platform layer: one line where the layer approximates and a caller may want
// to know (an errno with no Win32 number, a request that is ignored). The layer has no logger of
// its own, so a program hands it one sink at start; until then the lines go to standard error
// when $MORVANE_DEBUG is set and nowhere otherwise.
//
//   Platform::SetDebugSink([](std::string_view line) { LOG_DEBUG << line; });
//   Win32ErrorFromErrno(EHWPOISON);
//   // "Stand-in: errno 133 (EHWPOISON) has no Win32 number; reported as 31"
//
// The sink may be called from any thread, at any time after it is set; it must not throw. Set
// it before other threads start (it is read without a lock).

#include <string_view>

namespace Morvane::Platform {

using DebugSink = void (*)(std::string_view line);

// Null restores the default.
void SetDebugSink(DebugSink sink) noexcept;

// Hands the line to the sink; never throws.
void WriteDebugLine(std::string_view line) noexcept;

}  // namespace Morvane::Platform
