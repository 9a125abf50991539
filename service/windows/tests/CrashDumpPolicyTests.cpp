#include "service/windows/ServiceFullMemoryCrashDumpPolicy.h"

#include "common/testing/LogCapture.h"
#include "common/testing/RunCommand.h"
#include "common/testing/FileText.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

using Morvane::Testing::RunCommand;
using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::ReadFileText;
using Morvane::Testing::TempDir;

namespace {

// A copy of the crashing program in a folder of its own: the dump goes beside the program.
std::filesystem::path CopyCrashingProgram(const TempDir& dir)
{
    const auto program = dir.Path() / "crashing_service_program";
    std::filesystem::copy_file(MORVANE_CRASHING_PROGRAM, program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    return program;
}

// Runs the program to its crash; the exit code is the shell's (128 + signal) and the output
// holds both of the program's streams.
Morvane::Testing::CommandResult Crash(const std::filesystem::path& program, const char* how)
{
    return RunCommand({"/bin/sh", "-c", "'" + program.native() + "' " + how + " 2>&1"});
}

}  // namespace

TEST(CrashDumpPolicy, ACrashLeavesADumpBesideTheProgramForItsOwnerOnly)
{
    const std::pair<const char*, int> cases[] = {{"segv", SIGSEGV}, {"abort", SIGABRT}};
    for (const auto& [how, signal] : cases) {
        TempDir dir;
        const auto program = CopyCrashingProgram(dir);
        const auto result = Crash(program, how);
        EXPECT_EQ(result.exitCode, 128 + signal) << how;

        const auto dump = dir.Path() / "crashing_service_program.dmp";
        struct stat status{};
        ASSERT_EQ(::stat(dump.c_str(), &status), 0) << how;
        EXPECT_EQ(status.st_mode & 07777, 0600u) << how;
        const std::string expected = "Unhandled exception occured. Starting crash dump collection...\n"
                                     "Crash dump collected at \"" + dump.native() + "\"\n"
                                     "Successfully collected crash dump.\n";
        EXPECT_NE(result.output.find(expected), std::string::npos) << result.output;

        const std::string content = ReadFileText(dump);
        EXPECT_NE(content.find("signal " + std::to_string(signal)), std::string::npos) << how;
        EXPECT_NE(content.find("crashing_service_program"), std::string::npos) << how;
        EXPECT_EQ(content.find("heap-secret-59d1c0aa"), std::string::npos) << how;
    }
}

TEST(CrashDumpPolicy, ADumpThatCannotBeCreatedIsReportedWithItsError)
{
    TempDir dir;
    const auto program = CopyCrashingProgram(dir);
    std::filesystem::create_directory(dir.Path() / "crashing_service_program.dmp");
    const auto result = Crash(program, "segv");
    EXPECT_EQ(result.exitCode, 128 + SIGSEGV);
    EXPECT_NE(result.output.find("Failed to collect crash dump: CreateFileW failed with error (5)\n"), std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("Successfully collected crash dump."), std::string::npos);
}

TEST(CrashDumpPolicy, SaysWhenItIsSwitchedOnAndOff)
{
    ScopedLogCapture log;
    {
        Morvane::Dravik::Tervalis::ServiceFullMemoryCrashDumpPolicy policy;
        EXPECT_EQ(log.Messages(), std::vector<std::string>{"Enabled mini dump with full memory crash collector."});
    }
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Enabled mini dump with full memory crash collector.",
                                                        "Disabled mini dump with full memory crash collector."}));
}
