// The program vardeno_driver_sim as its users run it: serving in one process, replay and status
// from others, stopped by SIGTERM.

#include "common/testing/ChildProcess.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>

using Morvane::Testing::ChildProcess;
using Morvane::Testing::RunCommand;

namespace {

// The path comes from the build as a macro. Run places it unquoted in a shell command, so it must
// hold no spaces or shell characters.
const std::string kProgram = VARDENO_DRIVER_SIM_PROGRAM;

// Gives every test its own serving process, which the other commands reach as separate processes
// through the same machine root.
class ServedProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<ChildProcess>(std::vector<std::string>{kProgram, "serve"});
        // Serving once its own endpoint is there (the last it creates).
        for (int i = 0; i < 1000 && !std::filesystem::exists(RunFolder() / "VardenoDriverSim"); ++i) {
            // Waits at most 1000 times 10 ms, about ten seconds, and goes on as soon as the
            // endpoint appears.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(std::filesystem::exists(RunFolder() / "VardenoDriverSim"));
    }

    std::filesystem::path RunFolder() const { return root.Path() / "run"; }

    std::filesystem::path Scenario(const std::string& name, const std::string& lines)
    {
        const auto file = root.Path() / name;
        // The temporary stream closes here, so the file is complete before the program opens it.
        std::ofstream(file) << lines;
        return file;
    }

    // The command's standard output and error together, and its exit code.
    Morvane::Testing::CommandResult Run(const std::string& arguments)
    {
        // The shell is there to join standard error to the output; its exit code is that of the
        // program.
        return RunCommand({"/bin/sh", "-c", kProgram + " " + arguments + " 2>&1"});
    }

    nlohmann::json Status()
    {
        // Run without the joined error output, as the result must be plain JSON.
        const auto result = RunCommand({kProgram, "status"});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        // With exceptions off, bad JSON gives a discarded value, which fails the caller's checks
        // instead of throwing.
        return nlohmann::json::parse(result.output, nullptr, false);
    }

    // Declared before server, so the child is destroyed while its root still exists.
    Morvane::Testing::ScopedMachineRoot root;
    std::unique_ptr<ChildProcess> server;
};

TEST_F(ServedProgram, StatusFromAnotherProcessShowsWhatAScenarioStarted)
{
    const auto played = Run("replay " + Scenario("start.jsonl", R"({"do":"start","process":"attacker"})" "\n").string());
    ASSERT_EQ(played.exitCode, 0) << played.output;
    EXPECT_NE(played.output.find("line 1: start attacker: pid "), std::string::npos) << played.output;

    const nlohmann::json status = Status();
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["buildNumber"], 10061);
    ASSERT_EQ(status["scenarioProcesses"].size(), 1u);
    EXPECT_EQ(status["scenarioProcesses"][0]["name"], "attacker");
    EXPECT_EQ(status["scenarioProcesses"][0]["program"], "/usr/bin/sleep");
    // The parent is the serving program and not the replay command, so the process outlives the
    // replay and status can still list it.
    EXPECT_EQ(status["scenarioProcesses"][0]["parentPid"], server->Pid());
    EXPECT_TRUE(status["sessions"].is_array());
}

TEST_F(ServedProgram, AMalformedLineIsReportedAndNothingIsPlayed)
{
    const auto file = Scenario("bad.jsonl", "{\"do\":\"start\",\"process\":\"a\"}\n"
                                            "\n"
                                            "{\"do\":\"fly\",\"process\":\"a\"}\n"
                                            "{\"do\":\"stop\",\"process\":\"a\"}\n");
    const auto result = Run("replay " + file.string());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("bad.jsonl: line 3: unknown step \"fly\""), std::string::npos) << result.output;

    // Still serving, and the first line was not played.
    EXPECT_TRUE(Status()["scenarioProcesses"].empty());
    // The exit codes tell the cases apart: 1 for a bad or failed scenario, 3 for a file that
    // cannot be opened and 2 for a missing argument.
    EXPECT_EQ(Run("replay " + root.Path().string() + "/missing.jsonl").exitCode, 3);
    EXPECT_EQ(Run("replay").exitCode, 2);
}

TEST_F(ServedProgram, AFailedStepStopsTheScenario)
{
    const auto result = Run("replay " + Scenario("fails.jsonl", R"({"do":"stop","process":"nobody"}
{"do":"start","process":"late"})")
                                            .string());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("line 1: stop: failed: no process is named \"nobody\""), std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("line 2"), std::string::npos) << result.output;
}

TEST_F(ServedProgram, SigtermEndsServingItsChildrenAndItsEndpoints)
{
    ASSERT_EQ(Run("replay " + Scenario("two.jsonl", R"({"do":"start","process":"a"}
{"do":"start","process":"b","program":"/bin/sleep","arguments":["1000"]})")
                                  .string())
                  .exitCode,
              0);
    // The pids are collected now, because status can no longer be asked once the server has ended.
    std::vector<int> children;
    const nlohmann::json status = Status();
    for (const auto& process : status["scenarioProcesses"]) {
        children.push_back(process["pid"].get<int>());
        EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(children.back())));
    }
    ASSERT_EQ(children.size(), 2u);

    ASSERT_EQ(::kill(server->Pid(), SIGTERM), 0);
    const auto ended = server->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(ended);
    // A process killed by the signal would not count as exited, so this proves that SIGTERM is
    // handled and leads to an orderly end.
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
    for (int child : children) {
        // The entry disappears only when the ended child has been waited for, so none is left as a
        // zombie.
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child))) << child;
    }
    EXPECT_TRUE(std::filesystem::is_empty(RunFolder()));

    std::ifstream log(root.Path() / "drives" / "C" / "ProgramData" / "Morvane" / "DriverSim" / "vardeno_driver_sim.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("[info] SIGTERM received"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("[info] Stopped"), std::string::npos);

    // With no server to answer, status ends with 3.
    EXPECT_EQ(RunCommand({kProgram, "status"}).exitCode, 3);
}

}  // namespace
