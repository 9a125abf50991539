/*
 * Checks that registry values of the component's key steer the log files: size budget, expiry and
 * split threshold. The fixture supplies a scoped machine root, whose registry and drive folder the
 * tests use, and a redirector of its own. Tests that write files store their values first, then
 * call Start to open the log, push text through Line and look at the result on disk through Folder
 * and NativeOf.
 */
#include "LogFileSupport.h"

#include "common/testing/ScopedMachineRoot.h"
#include "kernel/win/framework/usermode/diagnostics/DebuggerOutput.h"
#include "kernel/win/framework/usermode/diagnostics/LogFolder.h"
#include "kernel/win/framework/usermode/diagnostics/LogRetention.h"
#include "kernel/win/framework/usermode/diagnostics/RegistrySettings.h"
#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/framework/usermode/diagnostics/Win32TraceRedirector.h"
#include "platform/registry/RegistryValues.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace Morvane::Kernel::UserMode::Diagnostics;
using namespace Morvane::Testing::Logs;
namespace Registry = Morvane::Platform::Registry;
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kKey = L"SOFTWARE\\Morvane\\Vardeno";

// A failed ASSERT leaves only this helper; the test is marked as failed but continues.
void PutDword(const wchar_t* name, std::uint32_t value)
{
    ASSERT_EQ(Registry::PutDword(Registry::LocalMachine(), kKey, name, value), 0u);
}

class TraceSettingsTest : public ::testing::Test {
protected:
    TraceSettingsTest()
    {
        previousSink_ = SetDebuggerSink([](const std::wstring&) {});
    }
    ~TraceSettingsTest() override { SetDebuggerSink(previousSink_); }

    // The header obeys the level mask as well: with 0b011 the file starts without text.
    void Start(std::uint32_t levelMask)
    {
        redirector.SetComponent(L"Vardeno");
        redirector.SetBuildNumber(10061);
        redirector.SetLevelMask(levelMask);
        redirector.EnableFileOutput(true);
        redirector.PrintHeader();
    }

    // The trace point is built by hand, so the level is checked here first. The text goes in as an
    // argument and is never read as a format.
    void Line(std::uint32_t level, const std::wstring& text)
    {
        if (redirector.IsLevelEnabled(level)) {
            TracePoint{&redirector, "T", __FILE__, level, "Test", 1}.Print(L"%s\n", text);
        }
    }

    fs::path Folder() const { return root.Path() / "drives" / "C" / "ProgramData" / "Morvane" / "VardenoLogs"; }

    // Keeps what follows the last backslash, so "C:\x\a.0.log" becomes "a.0.log" in Folder().
    // Without a backslash, npos + 1 wraps to 0 and the whole name is kept.
    fs::path NativeOf(const std::wstring& path) const
    {
        return Folder() / fs::path(path.substr(path.find_last_of(L'\\') + 1));
    }

    // Declared before the redirector and so destroyed after it: the log file's owner goes before
    // the root that holds the file.
    Morvane::Testing::ScopedMachineRoot root;
    Win32::TraceRedirector redirector;

private:
    DebuggerSink previousSink_;
};

}  // namespace

TEST_F(TraceSettingsTest, ValuesOfTheComponentKeyReplaceTheDefaults)
{
    // Created before any value is written; the later expectations show that values are read at
    // each query and not once at construction.
    const RegistrySettings settings(L"Vardeno");
    EXPECT_EQ(settings.KeyPath(), kKey);
    EXPECT_EQ(settings.GetDword(L"LogMaxSizeInMb", 10), 10u);

    // 4096 shifted left by 20 is 2^32, which would wrap to 0 in 32 bits.
    PutDword(L"LogMaxSizeInMb", 4096);
    ASSERT_EQ(Registry::PutString(Registry::LocalMachine(), kKey, L"LogExpiredPeriodInDays", L"7"), 0u);
    ASSERT_EQ(Registry::PutQword(Registry::LocalMachine(), kKey, L"LogSplitThresholdInMb", 1), 0u);

    // 4096 MB stays 4 GiB: sizes are computed in 64 bits.
    EXPECT_EQ(settings.GetMegabytes(L"LogMaxSizeInMb", 10), 4096ULL << 20);
    // A value of another type counts as missing; names are case-insensitive.
    EXPECT_EQ(settings.GetDword(L"LogExpiredPeriodInDays", 30), 30u);
    EXPECT_EQ(settings.GetDword(L"LogSplitThresholdInMb", 5), 5u);
    EXPECT_EQ(settings.GetDword(L"logmaxsizeinmb", 10), 4096u);
    // Another component has a key of its own, so it sees the default and not the 4096 stored
    // above.
    EXPECT_EQ(RegistrySettings(L"VardenoService").GetDword(L"LogMaxSizeInMb", 10), 10u);

    const LogRetention retention(settings, L"Vardeno*.log", GetLogFolder(L"Vardeno"));
    EXPECT_EQ(retention.BudgetBytes(), 4096ULL << 20);
    EXPECT_EQ(retention.ExpiryDays(), 30u);
}

TEST_F(TraceSettingsTest, TheSplitThresholdComesFromTheRegistry)
{
    PutDword(L"LogSplitThresholdInMb", 1);
    // Errors and warnings only: a file begun by a split holds no header.
    Start(0b011);
    const std::wstring first = redirector.CurrentFilePath();
    EXPECT_EQ(ReadLogFile(NativeOf(first)).text, L"");
    // A character takes two bytes in the file, so a line is about 400000 bytes: two lines stay
    // below 1048576 and the third crosses it.
    const std::wstring chunk(200000, L'y');
    int lines = 0;
    // The limit of 10 ends the loop if no split happens.
    while (lines < 10 && redirector.CurrentFilePath() == first) {
        Line(0, chunk);
        ++lines;
    }
    redirector.WaitForRetention();
    EXPECT_EQ(lines, 3);
    EXPECT_TRUE(redirector.CurrentFilePath().ends_with(L".1.log"));
    const LogFileContent content = ReadLogFile(NativeOf(redirector.CurrentFilePath()));
    EXPECT_TRUE(content.byteOrderMark);
    // The line that crossed the threshold went to the old file, so the new one holds only its byte
    // order mark.
    EXPECT_EQ(content.text, L"");
}

TEST_F(TraceSettingsTest, AnExistingFileIsNeverReused)
{
    std::vector<std::wstring> debugger;
    // The sink returned here is the fixture's discarding one and need not be kept; the destructor
    // puts back the one from before the test.
    SetDebuggerSink([&debugger](const std::wstring& text) { debugger.push_back(text); });
    PutDword(L"LogSplitThresholdInMb", 1);
    Start(0b111);
    const std::wstring first = redirector.CurrentFilePath();
    std::wstring next = first;
    // Swaps the six characters of ".0.log" for ".1.log", the name that the split will ask for.
    next.replace(next.size() - 6, 6, L".1.log");
    std::ofstream(NativeOf(next)) << "someone else's";

    const std::wstring chunk(300000, L'w');
    // Two lines of about 600000 bytes cross the threshold; the split then finds its name taken and
    // the file output closes.
    for (int i = 0; i < 10 && redirector.IsFileOpen(); ++i) {
        Line(2, chunk);
    }
    EXPECT_FALSE(redirector.IsFileOpen());
    redirector.WaitForRetention();

    std::ifstream stream(NativeOf(next));
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>()), "someone else's");
    // 80 is the Win32 error ERROR_FILE_EXISTS.
    EXPECT_NE(std::find(debugger.begin(), debugger.end(), L"Creation new file: " + next + L" , error: 80"), debugger.end());
    // The lines queued for the new file are lost with it; the old file ends with the line that
    // crossed the threshold.
    EXPECT_TRUE(LinesOf(ReadLogFile(NativeOf(first)).text).back().ends_with(chunk));
}

TEST_F(TraceSettingsTest, AThresholdOfZeroNeverSplits)
{
    PutDword(L"LogSplitThresholdInMb", 0);
    Start(0b111);
    const std::wstring first = redirector.CurrentFilePath();
    // Each line takes 2 MiB on disk, so six make 12 MiB, enough to split as well if zero were
    // replaced by a default of 5 MB.
    const std::wstring chunk(1 << 20, L'z');
    for (int i = 0; i < 6; ++i) {
        Line(2, chunk);
    }
    EXPECT_EQ(redirector.CurrentFilePath(), first);
}

TEST_F(TraceSettingsTest, AnExpiryOfZeroDeletesEveryFileButTheOneBeingWritten)
{
    PutDword(L"LogExpiredPeriodInDays", 0);
    Start(0b111);
    // An ofstream creates no folders, so these files are made after Start, when the log folder
    // exists.
    std::ofstream(Folder() / "Vardeno-earlier.0.log") << "old";
    std::ofstream(Folder() / "Vardeno-earlier.1.log") << "old";

    redirector.ApplyRetention();

    // Files written a moment ago count as expired at zero days; only the current file is spared.
    EXPECT_EQ(NamesIn(Folder()), std::vector<std::string>{NativeOf(redirector.CurrentFilePath()).filename().string()});
}
