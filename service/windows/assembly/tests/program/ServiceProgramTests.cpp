// tervalis_service as operators meet it: its command line, a run outside the service manager,
// the clean-up of its log folder, and its installation with scripts/install-service.

#include "InstalledService.h"

#include "common/testing/RunCommand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using Morvane::Testing::CommandResult;
using Morvane::Testing::RunCommand;
using Morvane::Testing::RunCommandCapturingErrors;
using Morvane::Tervalis::Testing::WriteFile;
namespace fs = std::filesystem;

namespace {

const std::string kProgram = TERVALIS_SERVICE_PROGRAM;
// Exit code -1 as the parent sees it.
constexpr int kExitMinusOne = 255;

class ServiceProgram : public ::testing::Test {
protected:
    fs::path LogFolder() const { return service.LogFolder(); }
    std::string NewestLog() const { return service.Log(); }

    Morvane::Tervalis::Testing::InstalledService service{false};
};

}  // namespace

TEST_F(ServiceProgram, AnyArgumentEndsItWithMinusOneBeforeALogFolderExists)
{
    // An empty string still counts as an argument, so the list {""} shows that the mere presence
    // of an argument ends the program, whatever it says. Each list needs at least one entry, as
    // front() labels the failures.
    const std::vector<std::vector<std::string>> argumentLists = {{"start"}, {""}, {"-h", "--debug"}};
    for (const auto& arguments : argumentLists) {
        std::vector<std::string> command{kProgram};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const CommandResult result = RunCommandCapturingErrors(command);
        EXPECT_EQ(result.exitCode, kExitMinusOne) << arguments.front();
        EXPECT_EQ(result.output + result.errors, "") << arguments.front();
        EXPECT_FALSE(fs::exists(LogFolder())) << arguments.front();
    }
}

// Started directly, the process has no service manager to connect to, which Windows reports as
// error 1063. The program must log this as an error, not as fatal, and must give up before it
// builds the backend.
TEST_F(ServiceProgram, OutsideTheServiceManagerItLogsTheDispatchersErrorAndExitsWithOne)
{
    const CommandResult result = RunCommandCapturingErrors({kProgram});
    EXPECT_EQ(result.exitCode, 1) << result.output << result.errors;
    const std::string log = NewestLog();
    EXPECT_NE(log.find("[error]: Failed to run the service control dispatcher: The service process could not connect "
                       "to the service controller. (Win32 error code = 1063)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[fatal]"), std::string::npos) << log;
    // No backend was built.
    EXPECT_EQ(log.find("Initializing Xercesc"), std::string::npos) << log;
}

TEST_F(ServiceProgram, AStartUpFailureEndsItWithOneAfterItsCriticalLine)
{
    // The second value is a relative path: the variable can be read, but the check for an absolute
    // path then refuses it.
    const struct {
        const char* programData;
        const char* line;
    } cases[] = {
        {"PROGRAMDATA=", "Exception :Failed to get environment variable"},
        {"PROGRAMDATA=ProgramData", "Exception :Component path must be an absolute path"},
    };
    for (const auto& c : cases) {
        // env changes the variable for this one child, so neither the test process nor the next
        // case sees it, and the exit code is still the program's own.
        const CommandResult result = RunCommandCapturingErrors({"env", c.programData, kProgram});
        EXPECT_EQ(result.exitCode, 1) << c.programData;
        // No file sink exists any more: the logging library's default output shows the line.
        const std::string shown = result.output + result.errors;
        EXPECT_NE(shown.find("[fatal]"), std::string::npos) << c.programData << ": " << shown;
        EXPECT_NE(shown.find(c.line), std::string::npos) << c.programData << ": " << shown;
        EXPECT_FALSE(fs::exists(LogFolder())) << c.programData;
    }
}

TEST_F(ServiceProgram, TheStartRemovesLinksNamedLikeLogFilesAndKeepsTheNineNewestLogs)
{
    // Twelve old logs, a day apart, and a link to a file outside the folder.
    const auto now = fs::file_time_type::clock::now();
    std::vector<fs::path> oldLogs;
    for (int day = 1; day <= 12; ++day) {
        char name[64];
        // Days 4, 8 and 12 get the .gz ending, so the clean-up has to count plain and compressed
        // logs together.
        std::snprintf(name, sizeof name, "tervalis.202612%02d-101010-000000.1.log%s", day, day % 4 == 0 ? ".gz" : "");
        oldLogs.push_back(LogFolder() / name);
        WriteFile(oldLogs.back(), "old\n");
        // Set after the write, which would otherwise leave the current time. Day 12 becomes 24
        // hours old and day 1 becomes 288 hours old, so a higher index means a newer log.
        fs::last_write_time(oldLogs.back(), now - std::chrono::hours(24 * (13 - day)));
    }
    const fs::path target = service.Root() / "secret.txt";
    WriteFile(target, "not a log\n");
    const fs::path link = LogFolder() / "tervalis.20261213-101010-000000.2.log";
    fs::create_symlink(target, link);
    const fs::path otherLink = LogFolder() / "notes.log";
    fs::create_symlink(target, otherLink);

    // The run fails for want of a service manager, but the clean-up comes earlier in the start and
    // has already happened.
    EXPECT_EQ(RunCommandCapturingErrors({kProgram}).exitCode, 1);

    // symlink_status looks at the link itself; a plain exists(link) would follow it and report on
    // the target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(target));
    // Its name lacks the log file pattern, so being a link is not enough to have it removed.
    EXPECT_TRUE(fs::is_symlink(otherLink));
    for (std::size_t i = 0; i < oldLogs.size(); ++i) {
        // Indexes 0 to 2 are days 1 to 3, the oldest; the nine from index 3 on must remain.
        EXPECT_EQ(fs::exists(oldLogs[i]), i >= 3) << oldLogs[i];
    }
    EXPECT_NE(NewestLog().find("[info]: \"\"C:\\ProgramData\\Morvane\\Tervalis\\Logs\\tervalis.20261213-101010-000000.2.log\"\""
                               " has been tampered and removed from the system."),
              std::string::npos)
        << NewestLog();
}
