/*
 * Looks up the version block of a file by its Windows-form path, takes the root block out of it
 * and formats the numbers as text, checking both results and log lines on the way. The fixture
 * supplies a real file and both spellings of its path; version data comes from records the tests
 * add to the machine's table, or from the running program itself. A failed lookup is handed on to
 * the next call as an empty block or null pointer, so the tests also fix how the later steps treat
 * nothing.
 */
#include "common/logging/Logger.h"
#include "common/process/FileVersion.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"
#include "common/version/ProductVersion.h"
#include "platform/machine/MachineFacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace Morvane::Dravik::Common::Windows;
using Morvane::Platform::FileVersionRecord;
using Morvane::Platform::FixedFileVersion;
using Morvane::Testing::ScopedLogCapture;

namespace {

// An absent text becomes a marker that no version text equals, so a failed lookup shows up as a
// readable mismatch instead of dereferencing an empty optional.
std::wstring Text(const boost::optional<std::wstring>& text)
{
    return text ? *text : L"<none>";
}

// A real file under a temporary folder, named in Windows form.
class VersionedFile : public ::testing::Test {
protected:
    // The file holds plain text, so it exists but carries no version resource of its own. The
    // Windows form puts Z: before the native path and turns the slashes: /tmp/x/app.exe becomes
    // Z:\tmp\x\app.exe.
    VersionedFile()
    {
        std::ofstream(native) << "program";
        windowsPath = L"Z:" + native.wstring();
        std::replace(windowsPath.begin(), windowsPath.end(), L'/', L'\\');
    }

    // Gives the path as the log lines quote it. Nothing inside the path is escaped here, so the
    // match relies on a temporary path without quotes or ampersands.
    std::string Quoted() const
    {
        std::string text = "\"Z:" + native.string() + "\"";
        std::replace(text.begin(), text.end(), '/', '\\');
        return text;
    }

    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::TempDir dir;
    // Initialised from dir, so it has to stay declared after it; the constructor body then already
    // finds the path set.
    std::filesystem::path native = dir.Path() / "app.exe";
    std::wstring windowsPath;
};

}  // namespace

TEST_F(VersionedFile, TableEntryGivesFileAndProductVersions)
{
    FileVersionRecord record;
    record.path = windowsPath;
    record.fileVersion = L"10.0.19041.1";
    record.productVersion = L"10.0.19041.2006";
    ASSERT_EQ(Morvane::Platform::AddFileVersionRecord(record), 0u);

    ScopedLogCapture capture;
    const auto block = GetFileVersionInfoBlock(windowsPath);
    const auto* rootBlock = GetFileVersionRootBlock(windowsPath, block);
    EXPECT_EQ(Text(FormatFileVersion(rootBlock)), L"10.0.19041.1");
    EXPECT_EQ(Text(FormatProductVersion(rootBlock)), L"10.0.19041.2006");
    EXPECT_TRUE(capture.Messages().empty());
}

TEST_F(VersionedFile, FileWithoutVersionResourceLogsOnceAtDebugAndGivesNothing)
{
    ScopedLogCapture capture;
    // The empty block goes on into the root lookup and its null into both formatters. Since a
    // single line is expected in the end, those later calls must stay silent about a failure
    // already logged.
    const auto block = GetFileVersionInfoBlock(windowsPath);
    const auto* rootBlock = GetFileVersionRootBlock(windowsPath, block);
    EXPECT_FALSE(block);
    EXPECT_EQ(rootBlock, nullptr);
    EXPECT_FALSE(FormatFileVersion(rootBlock));
    EXPECT_FALSE(FormatProductVersion(rootBlock));
    const std::string line = "Couldn't retrieve file information of " + Quoted() + ": The specified resource type cannot be found in the image file. (Win32 error code = 1813)";
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{line});
    // Nearly every file has none here: a list of them read back must not write a warning each.
    EXPECT_EQ(capture.SeverityOf(line), Morvane::Dravik::Logging::Severity::Debug);
}

TEST_F(VersionedFile, MissingFileNamesTheSystemError)
{
    // With the file gone the reason changes from error 1813, no version resource, to error 2, no
    // such file.
    std::filesystem::remove(native);
    ScopedLogCapture capture;
    EXPECT_FALSE(GetFileVersionInfoBlock(windowsPath));
    EXPECT_TRUE(capture.Contains("Couldn't retrieve file information of " + Quoted() +
                                 ": The system cannot find the file specified. (Win32 error code = 2)"));
}

TEST_F(VersionedFile, EntryWithoutNumbersHasNoRootBlock)
{
    FileVersionRecord record;
    record.path = windowsPath;
    // Strings without version numbers give a block that exists but has no root block. The failure
    // therefore moves to the second call, and the message names the root block instead of the file
    // information.
    record.strings = {{L"CompanyName", L"Morvane"}};
    ASSERT_EQ(Morvane::Platform::AddFileVersionRecord(record), 0u);
    ScopedLogCapture capture;
    const auto block = GetFileVersionInfoBlock(windowsPath);
    ASSERT_TRUE(block);
    EXPECT_EQ(GetFileVersionRootBlock(windowsPath, block), nullptr);
    EXPECT_EQ(capture.Messages(),
              std::vector<std::string>{"Couldn't retrieve root block of " + Quoted() + ": The specified resource type cannot be found in the image file. (Win32 error code = 1813)"});
}

TEST(FormatVersion, FourUnpaddedNumbersHighWordFirst)
{
    struct Case {
        FixedFileVersion fixed;
        const wchar_t* file;
        const wchar_t* product;
    };
    // The four values are the high and low halves of the file version, then of the product
    // version, with two 16-bit numbers in each. 0x4A610001 splits into 0x4A61 = 19041 and 1;
    // 0x07D6 is 2006. The all-ones row shows that the parts are unsigned.
    const Case cases[] = {
        {{0x000A0000, 0x4A610001, 0x000A0000, 0x4A6107D6}, L"10.0.19041.1", L"10.0.19041.2006"},
        {{0x00010000, 0, 0x00020003, 0x00040005}, L"1.0.0.0", L"2.3.4.5"},
        {{0xFFFFFFFF, 0xFFFFFFFF, 0, 0}, L"65535.65535.65535.65535", L"0.0.0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text(FormatFileVersion(&c.fixed)), c.file);
        EXPECT_EQ(Text(FormatProductVersion(&c.fixed)), c.product);
    }
    EXPECT_FALSE(FormatFileVersion(nullptr));
    EXPECT_FALSE(FormatProductVersion(nullptr));
}

TEST(OwnProgramVersion, TheRunningProgramHasTheBuildsVersion)
{
    Morvane::Testing::ScopedMachineRoot root;
    const auto own = Morvane::Platform::Machine::OwnProgramPath();
    ASSERT_TRUE(own);
    ScopedLogCapture capture;
    // The program's own file needs no table entry: both versions come back as the build's version,
    // and nothing is logged.
    const auto block = GetFileVersionInfoBlock(*own);
    const auto* rootBlock = GetFileVersionRootBlock(*own, block);
    EXPECT_EQ(Text(FormatProductVersion(rootBlock)), std::wstring(Morvane::Dravik::Common::ProductVersionWide));
    EXPECT_EQ(Text(FormatFileVersion(rootBlock)), std::wstring(Morvane::Dravik::Common::ProductVersionWide));
    EXPECT_TRUE(capture.Messages().empty());

    // A table entry for the program wins.
    FileVersionRecord record;
    record.path = *own;
    // Differs from the build's version, so the text read back shows which source was used.
    record.productVersion = L"9.8.7.6";
    ASSERT_EQ(Morvane::Platform::AddFileVersionRecord(record), 0u);
    EXPECT_EQ(Text(FormatProductVersion(GetFileVersionRootBlock(*own, GetFileVersionInfoBlock(*own)))), L"9.8.7.6");
}

TEST(OwnProgramVersion, IsTheProjectVersionAsFourNumbers)
{
    const auto halves = Morvane::Platform::ParseVersionText(Morvane::Dravik::Common::ProductVersionWide);
    EXPECT_TRUE(halves) << Morvane::Dravik::Common::ProductVersion;
}
