// A client process that ends without VardenoDone ends cleanly: the library's exit-time
// destruction neither traces, nor joins threads, nor touches what is already destroyed.

#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"
#include "kernel/win/vardeno/sim/DriverStandIn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using Morvane::Testing::RunCommand;

TEST(ExitWithoutDone, TheClientEndsWithStatusZero)
{
    Morvane::Testing::ScopedMachineRoot root;
    std::filesystem::create_directories(root.Path() / "drives" / "C");
    Morvane::Platform::DriverSim::DriverStandIn driver;
    ASSERT_EQ(driver.Start(), 0u);

    const std::vector<std::vector<std::string>> ways = {{}, {"exit"}, {"session"}, {"session", "exit"}};
    for (const auto& way : ways) {
        std::string command = std::string(VARDENO_EXIT_CLIENT) + " " + VARDENO_DRIVER_API_LIBRARY;
        for (const auto& word : way) {
            command += " " + word;
        }
        SCOPED_TRACE(command);
        for (int run = 0; run < 20; ++run) {
            const auto result = RunCommand({"/bin/sh", "-c", command + " 2>&1"});
            ASSERT_EQ(result.exitCode, 0) << "run " << run << ": " << result.output;
        }
    }
}

}  // namespace
