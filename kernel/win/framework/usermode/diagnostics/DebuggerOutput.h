#pragma once

// The debugger output of the driver-side code: where tracing reports its own failures and where
// the debugger trace output goes. Standard error unless a sink is installed.

#include <functional>
#include <string>

namespace Morvane::Kernel::UserMode::Diagnostics {

void OutputDebugText(const std::wstring& text);

using DebuggerSink = std::function<void(const std::wstring& text)>;
// Installs a sink (an empty one restores standard error) and returns the previous one.
DebuggerSink SetDebuggerSink(DebuggerSink sink);

}  // namespace Morvane::Kernel::UserMode::Diagnostics
