#pragma once

// Test helper: how a program that a test started ended. A test that starts a program checks this
// besides what the program printed or what the service manager recorded: a program that crashed
// at its exit may still have reported a clean stop.
//
//   EXPECT_TRUE(ExitedWith(standIn.Stop(10s)));                  // a child of the test, exit 0
//   EXPECT_TRUE(ServiceProcessExitedWith("MorvaneTervalisService")); // started by `sc start`
//   EXPECT_TRUE(ServiceProcessEndedBySignal("Name", SIGSEGV));
//   KillServiceProcesses("Name");          // a test that ends early leaves nothing running

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace Morvane::Testing {

// The wait status is an exit with the status: not an end by a signal, nor a program that has
// not ended (nothing).
::testing::AssertionResult ExitedWith(std::optional<int> waitStatus, int exitStatus = 0);

// The last process that the service manager started for the service has ended with the exit
// status, as its supervisor recorded it; waits up to thirty seconds for the record.
::testing::AssertionResult ServiceProcessExitedWith(std::string_view serviceName, int exitStatus = 0);
// The same for an end by the signal.
::testing::AssertionResult ServiceProcessEndedBySignal(std::string_view serviceName, int signal);

// Kills what the service manager runs for the service under the current machine root: the
// supervisor first (so that no restart follows), then the service's process.
void KillServiceProcesses(std::string_view serviceName);

}  // namespace Morvane::Testing
