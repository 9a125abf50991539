#pragma once

// Test fixture: the program vardeno_driver_sim serving on the test's own machine root, with
// helpers to write scenarios and run the program's commands against it.

#include "common/testing/ChildProcess.h"
#include "common/testing/ProcessEnd.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Platform::DriverSim::Testing {

using Morvane::Testing::ChildProcess;
using Morvane::Testing::RunCommand;

inline const std::string kProgram = VARDENO_DRIVER_SIM_PROGRAM;

class ServedProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<std::string> command{kProgram, "serve"};
        command.insert(command.end(), serveOptions.begin(), serveOptions.end());
        server = std::make_unique<ChildProcess>(command);
        // Serving once its own endpoint is there (the last it creates).
        for (int i = 0; i < 1000 && !std::filesystem::exists(RunFolder() / "VardenoDriverSim"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(std::filesystem::exists(RunFolder() / "VardenoDriverSim"));
    }

    // The program ends by SIGTERM with exit status 0 (or had ended so before).
    void TearDown() override
    {
        if (server) {
            EXPECT_TRUE(Morvane::Testing::ExitedWith(server->Stop())) << "vardeno_driver_sim serve";
        }
    }

    std::filesystem::path RunFolder() const { return root.Path() / "run"; }

    std::filesystem::path Scenario(const std::string& name, const std::string& lines)
    {
        const auto file = root.Path() / name;
        std::ofstream(file) << lines;
        return file;
    }

    // The command's standard output and error together, and its exit code.
    Morvane::Testing::CommandResult Run(const std::string& arguments)
    {
        return RunCommand({"/bin/sh", "-c", kProgram + " " + arguments + " 2>&1"});
    }

    // What the program has logged so far.
    std::string LogText() const
    {
        std::ifstream log(root.Path() / "drives" / "C" / "ProgramData" / "Morvane" / "DriverSim" /
                          "vardeno_driver_sim.log");
        return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    }

    nlohmann::json Status()
    {
        const auto result = RunCommand({kProgram, "status"});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return nlohmann::json::parse(result.output, nullptr, false);
    }

    std::vector<std::string> serveOptions;  // after "serve"; set before SetUp runs
    Morvane::Testing::ScopedMachineRoot root;
    std::unique_ptr<ChildProcess> server;
};

}  // namespace Morvane::Platform::DriverSim::Testing
