#pragma once

// Test helper: puts the process-wide trace redirector back to its unconfigured state (level mask
// 0, no output, neither time stamps nor source locations, the file closed and its retention run
// ended). Tests that configure it call this before and after, so that none leaves its format or
// outputs to the tests that run after it in the same program.

#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/framework/usermode/diagnostics/TraceRedirector.h"

#include <gtest/gtest.h>

namespace Morvane::Kernel::UserMode::Diagnostics::Testing {

inline void ResetTraceRedirector()
{
    TraceRedirector& redirector = GetTraceRedirector();
    redirector.SetLevelMask(0);
    redirector.EnableFileOutput(false);
    redirector.SetConsoleOutput(false);
    redirector.SetDebuggerOutput(false);
    redirector.SetTimestamp(false);
    redirector.SetLocation(false);
    redirector.WaitForRetention();
}

// For a fixture: the redirector unconfigured before and after each test.
class UnconfiguredTrace : public ::testing::Test {
protected:
    void SetUp() override { ResetTraceRedirector(); }
    void TearDown() override { ResetTraceRedirector(); }
};

}  // namespace Morvane::Kernel::UserMode::Diagnostics::Testing
