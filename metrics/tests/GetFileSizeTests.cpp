/*
 * Checks that GetFileSize returns the size of an existing file silently, and returns nothing with
 * one log line when there is no file to measure. The files are written through the folder object
 * and read through the Windows-style path, so that object has to live as long as the calls.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/LogCapture.h"
#include "metrics/tests/StatisticsTestSupport.h"
#include "metrics/windows/GetFileSize.h"

namespace {

using Morvane::Dravik::Tervalis::Metrics::Testing::DataFolder;
using Morvane::Dravik::Tervalis::Metrics::Testing::StatisticsFolder;
using Morvane::Dravik::Tervalis::Metrics::Windows::GetFileSize;

TEST(GetFileSize, AFileGivesItsSizeWithoutALogLine)
{
    const StatisticsFolder folder;
    std::ofstream(folder.Folder() / "seven.bin", std::ios::binary) << "1234567";
    // The temporary stream is closed at the end of the statement, leaving a file of 0 bytes. Zero
    // is a real size and differs from the empty result of a failure.
    std::ofstream(folder.Folder() / "empty.bin", std::ios::binary);
    const Morvane::Testing::ScopedLogCapture log;
    EXPECT_EQ(GetFileSize(DataFolder + L"\\Statistics\\seven.bin"), 7u);
    EXPECT_EQ(GetFileSize(DataFolder + L"\\Statistics\\empty.bin"), 0u);
    EXPECT_TRUE(log.Messages().empty());
}

TEST(GetFileSize, AMissingFileAFolderAndAPathOutsideTheDrivesGiveNothingAndTheErrorLine)
{
    const StatisticsFolder folder;
    const struct {
        std::wstring path;
        std::string line;
    } cases[] = {
        {DataFolder + L"\\Statistics\\missing.exe",
         "Failed to get file size of: \"C:\\ProgramData\\Tervalis\\Statistics\\missing.exe\" (generic:2)"},
        {DataFolder + L"\\Statistics", "Failed to get file size of: \"C:\\ProgramData\\Tervalis\\Statistics\" ("},
        {L"Q:\\nowhere.exe", "Failed to get file size of: \"Q:\\nowhere.exe\" (generic:2)"},
        {L"\\\\server\\share\\a.exe", "Failed to get file size of: \"\\\\server\\share\\a.exe\" (generic:2)"},
    };
    for (const auto& c : cases) {
        const Morvane::Testing::ScopedLogCapture log;
        EXPECT_FALSE(GetFileSize(c.path).has_value());
        ASSERT_EQ(log.Messages().size(), 1u);
        // Tests for a prefix, which lets the folder case leave its error code open.
        EXPECT_EQ(log.Messages().front().rfind(c.line, 0), 0u) << log.Messages().front();
    }
}

}  // namespace
