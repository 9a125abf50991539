/*
 * Sends trace lines through a Win32::TraceRedirector and checks the log files, folder modes and
 * debugger messages that result. The fixture collects debugger output in a vector and finds
 * C:\ProgramData below drives/C of the machine root, so a test can arrange files there before
 * Configure and inspect them afterwards. Configure comes before the first Line, because it sets
 * the levels and outputs and prints the three header lines from which the later line counts start.
 * Files are read back while the redirector still has them open, so the tests also rely on a line
 * having reached the file once Line returns.
 */
#include "LogFileSupport.h"

#include "common/testing/ScopedMachineRoot.h"
#include "kernel/win/framework/usermode/diagnostics/DebuggerOutput.h"
#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/framework/usermode/diagnostics/Win32TraceRedirector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Morvane::Kernel::UserMode::Diagnostics;
using namespace Morvane::Testing::Logs;
namespace fs = std::filesystem;

namespace {

// In these raw strings a backslash belongs to the regular expression, so the doubled one after Z:
// matches a single backslash in the log.
const std::wstring kHeaderPattern =
    LR"(\[\d{8}-\d{6}-\d{3}\]\[Vardeno\]\[T\] build: 10061, process: \d+, 'Z:\\.+')";
const std::wstring kUtcPattern = LR"(\[\d{8}-\d{6}-\d{3}\]\[Vardeno\]\[T\] \d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d UTC)";
const std::wstring kLocalPattern = LR"(\[\d{8}-\d{6}-\d{3}\]\[Vardeno\]\[T\] \d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d LOCAL)";

// The pattern has to cover the whole text, so stray characters before or after a line make the
// match fail too.
bool Matches(const std::wstring& text, const std::wstring& pattern)
{
    return std::regex_match(text, std::wregex(pattern));
}

// Sets a file's modification time to the given number of days ago.
void AgeFile(const fs::path& file, int days)
{
    // Entry 0 is the access time and entry 1 the modification time; both get the same value. With
    // AT_SYMLINK_NOFOLLOW a link is aged itself and its target keeps its own time.
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= static_cast<time_t>(days) * 86400;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// The order matters: the temporary stream is closed at the end of its statement, then the file is
// brought to its size, and ageing comes last because writing and resizing would set the
// modification time back to now.
void MakeFile(const fs::path& file, std::uintmax_t size, int ageInDays)
{
    std::ofstream(file).put('x');
    fs::resize_file(file, size);
    AgeFile(file, ageInDays);
}

// A redirector configured as the driver API library's trace frame does with no registry values:
// levels E, W and T, the log file only, time stamps without locations.
class LogFileTest : public ::testing::Test {
protected:
    // The sink captures this, so the destructor puts the previous one back. Its body runs before
    // the members are destroyed, so nothing reported while the redirector is torn down can reach a
    // vector that is already gone.
    LogFileTest()
    {
        previousSink_ = SetDebuggerSink([this](const std::wstring& text) { debugger.push_back(text); });
    }
    ~LogFileTest() override { SetDebuggerSink(previousSink_); }

    // PrintHeader comes last so that the header already goes to the chosen outputs with the chosen
    // component and build number. Mask 0b111 lets levels 0 to 2 through; level 3 stays off.
    void Configure(const std::wstring& component = L"Vardeno", bool file = true, bool console = false)
    {
        redirector.SetBuildNumber(10061);
        redirector.SetComponent(component);
        redirector.SetLevelMask(0b111);
        redirector.EnableFileOutput(file);
        redirector.SetConsoleOutput(console);
        redirector.SetTimestamp(true);
        redirector.PrintHeader();
    }

    // The level is also the index into the tags, so it has to be 0 to 3: 0 prints as E, 2 as T.
    // The format may be narrow or wide, as Char is deduced from it.
    template <typename Char, typename... Arguments>
    void Line(std::uint32_t level, const Char* format, const Arguments&... arguments)
    {
        static const char* const kTags[] = {"E", "W", "T", "V"};
        if (redirector.IsLevelEnabled(level)) {
            TracePoint{&redirector, kTags[level], __FILE__, level, "Test", 1}.Print(format, arguments...);
        }
    }

    fs::path LogFolder(const char* name = "VardenoLogs") const
    {
        return root.Path() / "drives" / "C" / "ProgramData" / "Morvane" / name;
    }

    // Takes the name after the last backslash of the Windows path and looks for it in the folder
    // on disk. Once file output is off the path is empty and no file name is left, so a test that
    // needs the file afterwards has to keep this result beforehand.
    fs::path CurrentFile() const
    {
        const std::wstring path = redirector.CurrentFilePath();
        const std::size_t separator = path.find_last_of(L'\\');
        return LogFolder() / fs::path(path.substr(separator + 1));
    }

    std::vector<std::wstring> CurrentLines() const { return LinesOf(ReadLogFile(CurrentFile()).text); }

    // Members are destroyed in reverse order, so the redirector goes first, while the debugger
    // vector and the machine root still exist.
    Morvane::Testing::ScopedMachineRoot root;
    std::vector<std::wstring> debugger;
    Win32::TraceRedirector redirector;

private:
    DebuggerSink previousSink_;
};

}  // namespace

TEST_F(LogFileTest, ARunStartsWithTheMarkAndTheHeader)
{
    Configure();
    Line(2, L"first %s\n", L"line");
    Line(3, L"verbose is off\n");
    // One trace call with a line break inside gives two lines in the file, and just the first
    // carries the time, component and level. That makes six lines: three of header, "first line",
    // "two" and "lines".
    Line(0, "two\nlines\n");

    ASSERT_TRUE(redirector.IsFileOpen());
    const std::vector<std::string> names = NamesIn(LogFolder());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(Vardeno-\d{8}-\d{6}-\d{3}\.0\.log)"))) << names[0];
    // Copying the name character by character into a wide string works because it consists of
    // ASCII characters.
    EXPECT_EQ(redirector.CurrentFilePath(),
              L"C:\\ProgramData\\Morvane\\VardenoLogs\\" + std::wstring(names[0].begin(), names[0].end()));

    const LogFileContent content = ReadLogFile(CurrentFile());
    EXPECT_TRUE(content.byteOrderMark);
    EXPECT_TRUE(content.text.ends_with(L"\r\n"));
    // Looks for a bare line feed, which LinesOf would not show: it cuts at CR LF and would leave a
    // lone LF inside a line.
    for (std::size_t i = 0; i < content.text.size(); ++i) {
        if (content.text[i] == L'\n') {
            ASSERT_TRUE(i > 0 && content.text[i - 1] == L'\r') << i;
        }
    }
    const std::vector<std::wstring> lines = LinesOf(content.text);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(Matches(lines[0], kHeaderPattern)) << lines[0];
    EXPECT_TRUE(Matches(lines[1], kUtcPattern)) << lines[1];
    EXPECT_TRUE(Matches(lines[2], kLocalPattern)) << lines[2];
    EXPECT_TRUE(Matches(lines[3], LR"(\[\d{8}-\d{6}-\d{3}\]\[Vardeno\]\[T\] first line)")) << lines[3];
    EXPECT_TRUE(Matches(lines[4], LR"(\[\d{8}-\d{6}-\d{3}\]\[Vardeno\]\[E\] two)")) << lines[4];
    EXPECT_EQ(lines[5], L"lines");
    EXPECT_TRUE(debugger.empty());
}

TEST_F(LogFileTest, OnlyTheFolderNameIsCapitalised)
{
    // CurrentFile and NamesIn look in VardenoLogs although the component starts with a small
    // letter; the file name keeps the component as it was given.
    Configure(L"vardeno");
    const std::vector<std::string> names = NamesIn(LogFolder());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("vardeno-")) << names[0];
}

TEST_F(LogFileTest, CrossingTheSplitThresholdContinuesInTheNextFile)
{
    Configure();
    // A line takes a little over 200,000 bytes, two for each character, so about 27 of them pass 5
    // MiB (5,242,880 bytes). The limit of 100 in the loop ends the test if the file never changes.
    const std::wstring chunk(100000, L'x');
    const fs::path first = CurrentFile();
    int written = 0;
    while (written < 100 && redirector.CurrentFilePath().ends_with(L".0.log")) {
        Line(2, L"%s\n", chunk);
        ++written;
    }
    Line(2, L"after the split\n");
    redirector.WaitForRetention();

    // 5 MiB by default: the line that crossed it is the last of the first file.
    EXPECT_GT(fs::file_size(first), 5u * 1024 * 1024);
    // Without the text and line end of its last line the file would be below the threshold, so no
    // earlier line had crossed it.
    EXPECT_LT(fs::file_size(first) - 2 * (chunk.size() + 2), 5u * 1024 * 1024);
    const std::vector<std::wstring> firstLines = LinesOf(ReadLogFile(first).text);
    // The line that crossed is counted in written and stays whole in the first file; the other
    // three lines are the header.
    EXPECT_EQ(firstLines.size(), 3u + written);
    EXPECT_TRUE(firstLines.back().ends_with(chunk));

    const fs::path second = CurrentFile();
    // Six characters are the length of ".0.log". What is left, the component and the start time,
    // has to be the same for both parts of a run.
    EXPECT_EQ(second.filename().string().substr(0, first.filename().string().size() - 6),
              first.filename().string().substr(0, first.filename().string().size() - 6));
    EXPECT_TRUE(second.filename().string().ends_with(".1.log"));
    const LogFileContent content = ReadLogFile(second);
    EXPECT_TRUE(content.byteOrderMark);
    const std::vector<std::wstring> lines = LinesOf(content.text);
    // The new file starts with its own mark and header, so the one traced line makes four.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(Matches(lines[0], kHeaderPattern)) << lines[0];
    EXPECT_TRUE(Matches(lines[1], kUtcPattern));
    EXPECT_TRUE(Matches(lines[2], kLocalPattern));
    EXPECT_TRUE(lines[3].ends_with(L"[T] after the split"));
}

TEST_F(LogFileTest, RetentionDeletesOldAndOverBudgetFilesButNotTheCurrentOne)
{
    Configure();
    Line(2, L"current\n");
    const fs::path folder = LogFolder();
    MakeFile(folder / "Vardeno-expired.log", 1000, 40);
    // At 31 days this one is just past the default of 30, and it differs from the pattern in case,
    // which must not save it.
    MakeFile(folder / "vardeno-OTHER-CASE.LOG", 1000, 31);
    MakeFile(folder / "Vardeno-a.log", 4 << 20, 3);
    MakeFile(folder / "Vardeno-b.log", 4 << 20, 2);
    MakeFile(folder / "Vardeno-c.log", 4 << 20, 1);
    // As old as the expired file, but its name does not start with the component, so it has to
    // stay.
    MakeFile(folder / "Other.log", 1000, 40);
    // A folder and a link with fitting names and an expired age: retention has to pass over both,
    // since it deletes regular files only.
    fs::create_directory(folder / "Vardeno-folder.log");
    AgeFile(folder / "Vardeno-folder.log", 40);
    const fs::path outside = root.Path() / "outside.log";
    MakeFile(outside, 1000, 40);
    fs::create_symlink(outside, folder / "Vardeno-link.log");
    // This ages the link itself. The target was given its age above, so it would count as expired
    // too if the link were followed.
    AgeFile(folder / "Vardeno-link.log", 40);
    const std::string current = CurrentFile().filename().string();

    redirector.ApplyRetention();

    // Newest first: the current file, c and b stay under 10 MiB; a brings the total over it.
    std::vector<std::string> expected{"Other.log", "Vardeno-b.log", "Vardeno-c.log", "Vardeno-folder.log",
                                      "Vardeno-link.log", current};
    // The name of the current file depends on the time, so the list is sorted here instead of
    // being written in order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(NamesIn(folder), expected);
    EXPECT_TRUE(fs::exists(outside));

    // The open file has to remain usable after a retention run.
    Line(2, L"still written\n");
    EXPECT_TRUE(CurrentLines().back().ends_with(L"still written"));
}

TEST_F(LogFileTest, TheOutputSwitchSendsLinesToTheConsoleInstead)
{
    ::testing::internal::CaptureStdout();
    // Capturing starts before this call because Configure already prints the header to the
    // console.
    Configure(L"Vardeno", false, true);
    Line(2, L"to the console\nunchanged\n");
    const std::string output = ::testing::internal::GetCapturedStdout();

    EXPECT_FALSE(redirector.IsFileOpen());
    // With file output off not even the folder is created.
    EXPECT_FALSE(fs::exists(LogFolder()));
    EXPECT_TRUE(std::regex_search(output, std::regex(R"(\]\[Vardeno\]\[T\] build: 10061, process: \d+, 'Z:\\)")));
    EXPECT_NE(output.find("[Vardeno][T] to the console\nunchanged\n"), std::string::npos) << output;
    // The console gets plain line feeds; the CR is added for the file alone.
    EXPECT_EQ(output.find('\r'), std::string::npos);
}

TEST_F(LogFileTest, SuspendedLinesAreWrittenInOrderOnResume)
{
    Configure();
    redirector.SuspendWrites();
    Line(2, L"held one\n");
    Line(2, L"held two\n");
    // Three lines are the header: the two held lines are not in the file yet. After resuming they
    // follow it, in the order they were traced, which makes five.
    EXPECT_EQ(CurrentLines().size(), 3u);
    redirector.ResumeWrites();
    const std::vector<std::wstring> lines = CurrentLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[3].ends_with(L"held one"));
    EXPECT_TRUE(lines[4].ends_with(L"held two"));
}

TEST_F(LogFileTest, ALinkPlantedInTheProductFolderIsRemoved)
{
    const fs::path elsewhere = root.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    // Just the parent is created, so that the link can take the place of the product folder
    // itself.
    fs::create_directories(root.Path() / "drives" / "C" / "ProgramData");
    fs::create_directory_symlink(elsewhere, root.Path() / "drives" / "C" / "ProgramData" / "Morvane");

    Configure();

    EXPECT_FALSE(fs::is_symlink(root.Path() / "drives" / "C" / "ProgramData" / "Morvane"));
    EXPECT_TRUE(fs::is_directory(LogFolder()));
    // Nothing may have been written through the link before it was removed.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(debugger, std::vector<std::wstring>{L"Deleted symlink for \"C:\\ProgramData\\Morvane\", Win32 error = 0"});
}

TEST_F(LogFileTest, AFolderThatCannotBeUsedLeavesFileOutputOff)
{
    const fs::path product = LogFolder().parent_path();
    fs::create_directories(product);
    // Sets mode 0777 on the parent of the log folder. Unlike a log folder that others can write,
    // which is moved aside, this leaves file output off, and the reason goes to the debugger.
    fs::permissions(product, fs::perms::all);

    Configure();

    EXPECT_FALSE(redirector.IsFileOpen());
    EXPECT_FALSE(fs::exists(LogFolder()));
    EXPECT_EQ(debugger, std::vector<std::wstring>{L"Log folder C:\\ProgramData\\Morvane\\VardenoLogs\\ is not used: "
                                                  L"C:\\ProgramData\\Morvane is writable by others (mode 0777)"});
}

// The trace tells what the protection acts on and where it does not look: its folder is 0700 and
// its files 0600, whatever an earlier version or another user left at their place.
TEST_F(LogFileTest, TheTraceFolderAndFilesAreTheOwnersAloneWhateverWasThereBefore)
{
    const fs::path folder = LogFolder();
    const fs::path product = folder.parent_path();
    // lstat looks at the entry itself, not at the target of a link. If the call fails, the zeroed
    // status gives mode 0, which matches neither 0700 nor 0600. The mask also keeps the set-id and
    // sticky bits, so an unexpected one makes the comparison fail.
    const auto modeOf = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    };
    // The name of a folder moved aside has an ending that varies, so it is found by its prefix.
    const auto asideOf = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(product)) {
            if (entry.path().filename().string().starts_with("VardenoLogs.untrusted-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    };
    // Each arrange function builds what stands at the log folder's place before tracing starts. A
    // folder that is merely readable by others is kept and narrowed, one that is foreign or
    // writable by others is moved aside, and a link is deleted.
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::wstring debugger;  // the one line expected, a prefix; empty for none
        bool movedAside;
    } cases[] = {
        {"nothing there", [] {}, L"", false},
        {"an earlier version's folder and files",
         [&] {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms(0755));
             std::ofstream(folder / "Vardeno-20260101-000000-000.0.log").put('x');
             std::ofstream(folder / "Vardeno-20260101-000000-000.1.log").put('x');
             fs::permissions(folder / "Vardeno-20260101-000000-000.0.log", fs::perms(0644));
             fs::permissions(folder / "Vardeno-20260101-000000-000.1.log", fs::perms(0644));
         },
         L"Log folder C:\\ProgramData\\Morvane\\VardenoLogs\\ was readable by others: narrowed to mode 0700, "
         L"2 of its files narrowed to mode 0600",
         false},
        {"a folder made beforehand by another user",
         [&] {
             fs::create_directories(folder);
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         L"Log folder C:\\ProgramData\\Morvane\\VardenoLogs\\ was made by user 65534: moved aside to "
         L"C:\\ProgramData\\Morvane\\VardenoLogs.untrusted-",
         true},
        {"a folder others can write",
         [&] {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms::all);
         },
         L"Log folder C:\\ProgramData\\Morvane\\VardenoLogs\\ is writable by others (mode 0777): moved aside to ",
         true},
        {"a file at its place",
         [&] {
             fs::create_directories(product);
             std::ofstream(folder).put('x');
         },
         L"Log folder C:\\ProgramData\\Morvane\\VardenoLogs\\ is no folder: moved aside to ", true},
        {"a link at its place",
         [&] {
             fs::create_directories(product);
             fs::create_directories(root.Path() / "elsewhere");
             fs::create_directory_symlink(root.Path() / "elsewhere", folder);
         },
         L"Deleted symlink for \"C:\\ProgramData\\Morvane\\VardenoLogs\", Win32 error = 0", false},
    };
    for (const auto& c : cases) {
        if (::geteuid() != 0 && std::string(c.name) == "a folder made beforehand by another user") {
            continue;  // only root hands a folder to another user
        }
        // Each case starts without leftovers; a folder moved aside by the previous case would
        // otherwise be counted again.
        fs::remove_all(product);
        fs::remove_all(root.Path() / "elsewhere");
        c.arrange();
        // A new redirector is used for each case, since the folder is examined when file output
        // starts. The vector is emptied first so that it holds the messages of this case alone.
        debugger.clear();
        Win32::TraceRedirector traced;
        traced.SetBuildNumber(10061);
        traced.SetComponent(L"Vardeno");
        traced.SetLevelMask(0b111);
        traced.EnableFileOutput(true);
        traced.PrintHeader();
        ASSERT_TRUE(traced.IsFileOpen()) << c.name;
        EXPECT_FALSE(fs::is_symlink(folder)) << c.name;
        EXPECT_EQ(modeOf(folder), 0700u) << c.name;
        // Covers the new log file as well as files left from before, which have to be narrowed
        // too.
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_EQ(modeOf(entry.path()), 0600u) << c.name << ": " << entry.path();
        }
        if (c.debugger.empty()) {
            EXPECT_TRUE(debugger.empty()) << c.name;
        } else {
            // Exactly one message is expected, compared by its start because the new name of a
            // moved folder is not known in advance.
            ASSERT_EQ(debugger.size(), 1u) << c.name;
            EXPECT_TRUE(debugger[0].starts_with(c.debugger)) << c.name << ": " << std::string(debugger[0].begin(), debugger[0].end());
        }
        EXPECT_EQ(asideOf().size(), c.movedAside ? 1u : 0u) << c.name;
        if (fs::exists(root.Path() / "elsewhere")) {
            EXPECT_TRUE(fs::is_empty(root.Path() / "elsewhere")) << c.name;
        }
        // Closes the log file before the next case deletes its folder.
        traced.EnableFileOutput(false);
    }
}

TEST_F(LogFileTest, SwitchingFileOutputOffClosesTheFile)
{
    Configure();
    Line(2, L"before\n");
    // Kept before switching off, because CurrentFilePath is empty afterwards.
    const fs::path file = CurrentFile();
    redirector.EnableFileOutput(false);
    Line(2, L"after\n");
    EXPECT_FALSE(redirector.IsFileOpen());
    EXPECT_EQ(redirector.CurrentFilePath(), L"");
    // "after" is dropped and not kept for later: "before" remains the last line of the file.
    EXPECT_TRUE(LinesOf(ReadLogFile(file).text).back().ends_with(L"before"));
}

TEST_F(LogFileTest, LinesFromManyThreadsStayWhole)
{
    Configure();
    // The pattern below reads the thread number as a single digit, so there can be at most 10
    // threads.
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i) {
                Line(2, L"thread %d line %d of a somewhat longer text\n", t, i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<std::wstring> lines = CurrentLines();
    // 3 header lines and 4 * 200 traced ones make 803. They are far too short to reach the split
    // threshold, so a single file holds them.
    ASSERT_EQ(lines.size(), 3u + kThreads * kLines);
    // The line number expected next from each thread. The threads may interleave freely, but a
    // lost, repeated or swapped line breaks the count of its own thread.
    std::vector<int> next(kThreads, 0);
    const std::wregex pattern(LR"(\[\d{8}-\d{6}-\d{3}\]\[Vardeno\]\[T\] thread (\d) line (\d+) of a somewhat longer text)");
    for (std::size_t i = 3; i < lines.size(); ++i) {
        std::wsmatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, pattern)) << lines[i];
        const int thread = std::stoi(match[1].str());
        // Each thread's lines keep their order.
        EXPECT_EQ(std::stoi(match[2].str()), next[thread]++);
    }
}

TEST_F(LogFileTest, SwitchingFileOutputOffWhileAnotherThreadTracesEndsTheFileWithWholeLinesInOrder)
{
    Configure();
    constexpr int kLines = 2000;
    std::atomic<int> traced{0};
    std::thread tracer([&] {
        for (int i = 0; i < kLines; ++i) {
            Line(2, L"line %d\n", i);
            traced.fetch_add(1);
        }
    });
    // Waits until ten lines have been traced, so the file is sure to hold at least 13 lines when
    // output is switched off. The counter is raised after Line returns, so a counted line has been
    // handed over completely.
    while (traced.load() < 10) {
        std::this_thread::yield();
    }
    const fs::path file = CurrentFile();
    redirector.EnableFileOutput(false);
    // The tracer may go on after the switch; its later lines are dropped. Joining comes before the
    // checks so that nothing still runs on the fixture.
    tracer.join();

    const std::vector<std::wstring> lines = LinesOf(ReadLogFile(file).text);
    ASSERT_GE(lines.size(), 3u + 10);
    for (std::size_t i = 3; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].ends_with(L"[T] line " + std::to_wstring(i - 3))) << lines[i];
    }
    EXPECT_FALSE(redirector.IsFileOpen());
    EXPECT_EQ(debugger, std::vector<std::wstring>{});
}
