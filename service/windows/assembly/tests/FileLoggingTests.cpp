// The file logging set-up: the log-file name pattern, the sink's folder and file name, the
// tampered-link line, and what a data folder that cannot be formed gives.

#include "service/windows/assembly/FileLogging.h"

#include "common/logging/testing/RecordingLoggingManager.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/SharedCallLog.h"
#include "ScopedVariable.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

using namespace Morvane::Dravik;
using Morvane::Dravik::Tervalis::Testing::ScopedVariable;

// Checks the set-up of file logging: which names count as log files, where the sink writes, and
// how a removed file is reported. The set-up runs against a manager that records its calls as
// text, so the tests compare recorded calls instead of reading real log files. A scoped machine
// root gives the Windows folder a native counterpart.
TEST(FileLogging, TheLogFileNamePatternMatchesWholeNamesOfLogFilesOnly)
{
    // The digit groups have minimum lengths: the third row has 9, 7 and 7 digits and matches,
    // while a date of 7 digits in the fourth row fails. The number before ".log" is required.
    const struct {
        const wchar_t* name;
        bool matches;
    } cases[] = {
        {L"tervalis.20261213-101010-123456.0.log", true},
        {L"tervalis.20261213-101010-123456.17.log.gz", true},
        {L"tervalis.202612130-1010101-1234567.3.log", true},
        {L"tervalis.2026121-101010-123456.0.log", false},
        {L"tervalis.20261213-101010-123456.log", false},
        {L"Tervalis.20261213-101010-123456.0.log", false},
        {L"tervalis.20261213-101010-123456.0.log.zip", false},
        {L"x.tervalis.20261213-101010-123456.0.log", false},
        {L"tervalis.20261213-101010-123456.0.logx", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::regex_match(std::wstring(c.name), Tervalis::LogFileNamePattern()), c.matches) << c.name;
    }
}

TEST(FileLogging, TheSinkWritesTimeStampedFilesIntoTheLogsFolderOfTheDataFolder)
{
    Morvane::Testing::ScopedMachineRoot root;
    auto log = std::make_shared<Morvane::Testing::SharedCallLog>();
    Logging::Testing::RecordingLoggingManager manager(log);
    std::vector<std::wstring> removed;
    Tervalis::ConfigureFileLogging(manager, removed);
    EXPECT_TRUE(removed.empty());
    const auto calls = log->Calls();
    // The checks below index both calls, so the test has to end here if one is missing.
    ASSERT_EQ(calls.size(), 2u);
    const std::string prefix =
        "LoggingManager::AddFileSink " + (root.Path() / "drives/C/ProgramData/Morvane/Tervalis/Logs").string() + "/";
    // The prefix is compared as plain text because a native path may hold characters with a
    // meaning in a regex. Ending the test on a mismatch also keeps the substr below within the
    // string.
    ASSERT_EQ(calls[0].substr(0, prefix.size()), prefix);
    // "%N" reaches the sink unexpanded: the set-up fills in the time stamp but leaves the file
    // number as a placeholder.
    EXPECT_TRUE(std::regex_match(calls[0].substr(prefix.size()), std::regex(R"(tervalis\.[0-9]{8}-[0-9]{6}-[0-9]{6}\.%N\.log)")))
        << calls[0];
    EXPECT_EQ(calls[1], "LoggingManager::AddSink");
    EXPECT_EQ(Tervalis::LogFolder(), L"C:\\ProgramData\\Morvane\\Tervalis\\Logs");
}

TEST(FileLogging, AProgramDataFolderThatIsNotAbsoluteEndsTheSetUp)
{
    Morvane::Testing::ScopedMachineRoot root;
    // The value has no drive or root, so no absolute log folder can be formed from it.
    ScopedVariable programData(L"PROGRAMDATA", L"ProgramData");
    Logging::Testing::RecordingLoggingManager manager;
    std::vector<std::wstring> removed;
    EXPECT_THROW(Tervalis::ConfigureFileLogging(manager, removed), std::logic_error);
}

TEST(FileLogging, TheTamperedLineQuotesThePathTwiceAndEscapesWhatCouldForgeALine)
{
    EXPECT_EQ(Tervalis::TamperedLogFileLine(L"C:\\Logs\\tervalis.1.log"),
              "\"\"C:\\Logs\\tervalis.1.log\"\" has been tampered and removed from the system.");
    // Traced through the input: "&" becomes "&&", the quote becomes "&"" and the line feed becomes
    // a backslash and an "n", so the entry stays on one line. Backslashes of the path stay single.
    EXPECT_EQ(Tervalis::TamperedLogFileLine(L"C:\\a&\"b\n.log"),
              "\"\"C:\\a&&&\"b\\n.log\"\" has been tampered and removed from the system.");
}
