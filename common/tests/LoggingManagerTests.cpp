/*
 * Checks the logging manager from the log statement to the bytes on disk: line form, rotation,
 * compression, retention, numbering, severity filter, the console sink and the crash line writer.
 * The usual path is to make a sink with AddFileSink, register it with AddSink, log, and look into
 * the folder. A test either calls Flush and reads the open file, or lets the manager go out of
 * scope first, which closes the last file and compresses it if asked to. Sinks hang on the
 * process-wide logging core, so a manager must end with its test to keep later records out.
 */
#include "common/logging/CrashLogFile.h"
#include "common/logging/Logger.h"
#include "common/logging/LoggingManager.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"
#include "common/tests/LogFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <iomanip>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

namespace Morvane::Dravik::Logging::LoggingManagerTests {

namespace fs = std::filesystem;
using namespace Morvane::Testing;

namespace {

const std::string Stamp = "tervalis.20210304-101112-345678.";
// Boost.Log replaces %N with the file counter, which starts at 0 in an empty folder. The fixed
// stamp makes the names predictable.
const fs::path Pattern = Stamp + "%N.log";

std::string LogName(int counter, const char* suffix = "")
{
    return Stamp + std::to_string(counter) + ".log" + suffix;
}

// Splits CR LF terminated text into its lines; fails on a line feed without a carriage return.
std::vector<std::string> CrLfLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // start moves to just past each line feed. In "a\r\nb\r\n" the feeds are at 2 and 5, which
    // gives "a" from 0 with length 1 and "b" from 3 with length 1.
    for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
        EXPECT_TRUE(feed > start && text[feed - 1] == '\r') << "bare line feed in " << text;
        lines.push_back(text.substr(start, feed - start - 1));
    }
    // After the last feed start equals the size only if the text ends there. Empty text passes and
    // gives no lines.
    EXPECT_EQ(start, text.size()) << "unterminated last line";
    return lines;
}

// The length of the formatted line of an info record with this message, logged by this thread.
std::size_t InfoLineLength(const std::string& message)
{
    // The sample time counts by its length alone. With the thread id 1234 and a message of 24
    // characters the sum is 27 + 4 + 9 + 24 = 64.
    return std::string("2021-03-04 10:11:12.345678 ").size() + std::to_string(::gettid()).size() +
           std::string(" [info]: ").size() + message.size();
}

// A file line: its time, then the thread (1), the severity (2) and the message (3).
const std::regex& LineForm()
{
    static const std::regex form(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (\d+) \[(\w+)\]: (.*)$)");
    return form;
}

std::size_t ThreadCount()
{
    // Linux lists the threads of a process as entries of this folder.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

}  // namespace

TEST(LoggingManager, FileLinesCarryTimeThreadSeverityAndMessageAndEndInCrLf)
{
    TempDir dir;
    LoggingManager manager;
    // After the pattern come the rotation size in bytes, whether rotated files are compressed, and
    // how many files to keep, with nullopt for no limit. At 1 << 20 bytes no rotation happens
    // here.
    manager.AddSink(manager.AddFileSink(dir.Path(), Pattern, 1 << 20, false, std::nullopt));
    LOG_INFO << "Executor '" << std::wstring(L"w\u00f6rld") << "' has started";
    pid_t other = 0;
    std::thread([&] {
        other = ::gettid();
        LOG_WARNING << "two\nlines";
    }).join();
    // The sink still has the file open, so its buffered lines have to be written out before the
    // file is read.
    manager.Flush();

    const auto lines = CrLfLines(ReadFile(dir.Path() / LogName(0)));
    // Two records make three lines: the line feed inside the second message also becomes CR LF,
    // and what follows it has no prefix of its own.
    ASSERT_EQ(lines.size(), 3u);
    const std::regex& form = LineForm();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, form)) << lines[0];
    EXPECT_EQ(match[1].str(), std::to_string(::gettid()));
    EXPECT_EQ(match[2].str(), "info");
    EXPECT_EQ(match[3].str(), "Executor 'w\xc3\xb6rld' has started");
    ASSERT_TRUE(std::regex_match(lines[1], match, form)) << lines[1];
    EXPECT_EQ(match[1].str(), std::to_string(other));
    EXPECT_EQ(match[2].str(), "warning");
    EXPECT_EQ(match[3].str(), "two");
    EXPECT_EQ(lines[2], "lines");
}

TEST(LoggingManager, RotatesBeforeARecordWouldReachTheRotationSize)
{
    // Each record counts its text plus one for the line feed; the carriage return is not counted.
    const std::string message = "a record of fixed length";
    const std::size_t length = InfoLineLength(message);
    struct Case {
        std::uint64_t rotationSize;
        std::vector<std::size_t> linesPerFile;
    };
    // A record counts length + 1. Four take 4 * length + 4, one byte too many for the first size,
    // so three go into a file. The second size is met exactly and takes four. Counting the
    // carriage returns as well would break the second case.
    const Case cases[] = {{4 * length + 3, {3, 3, 3, 1}}, {4 * length + 4, {4, 4, 2}}};
    for (const auto& c : cases) {
        TempDir dir;
        {
            // The inner scope ends the manager, and with it the last file is closed before the
            // test reads the folder.
            LoggingManager manager;
            manager.AddSink(manager.AddFileSink(dir.Path(), Pattern, c.rotationSize, false, std::nullopt));
            for (int i = 0; i < 10; ++i) {
                LOG_INFO << message;
            }
        }
        std::vector<std::string> expectedNames;
        std::vector<std::size_t> linesPerFile;
        for (std::size_t i = 0; i < c.linesPerFile.size(); ++i) {
            expectedNames.push_back(LogName(static_cast<int>(i)));
            linesPerFile.push_back(CrLfLines(ReadFile(dir.Path() / expectedNames.back())).size());
        }
        EXPECT_EQ(FileNames(dir.Path()), expectedNames) << c.rotationSize;
        EXPECT_EQ(linesPerFile, c.linesPerFile) << c.rotationSize;
    }
}

TEST(LoggingManager, RotatedFilesAreCompressedWithLineFeedsAndThePlainFilesRemoved)
{
    TempDir dir;
    std::string logged;
    {
        LoggingManager manager;
        // Room for exactly three lines per file. The numbers 10 to 16 all have two digits, so the
        // lines are equally long and the seven records split into 3, 3 and 1.
        manager.AddSink(manager.AddFileSink(dir.Path(), Pattern, 3 * (InfoLineLength("line 10") + 1), true, std::nullopt));
        for (int i = 10; i < 17; ++i) {
            LOG_INFO << "line " << i;
            logged += "line " + std::to_string(i) + "\n";
        }
    }
    const std::vector<std::string> expectedNames = {LogName(0, ".gz"), LogName(1, ".gz"), LogName(2, ".gz")};
    // The third file was not full; it is compressed because the manager has ended.
    ASSERT_EQ(FileNames(dir.Path()), expectedNames);
    std::string content;
    for (const auto& name : expectedNames) {
        const auto raw = ReadFile(dir.Path() / name);
        // The fixed part of a gzip header has 10 bytes, with the flags in byte 3 and the
        // modification time in bytes 4 to 7. The size is checked before they are read.
        ASSERT_GE(raw.size(), 10u);
        EXPECT_EQ(raw[3], '\0') << "no file name or comment in the gzip header";
        EXPECT_EQ(raw.substr(4, 4), std::string(4, '\0')) << "modification time 0";
        content += ReadGzip(dir.Path() / name);
    }
    const std::regex prefix(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \d+ \[info\]: )");
    // Joined in counter order and without their prefixes, the archives must give back the logged
    // text. It has plain line feeds, so a carriage return left in an archive would fail here too.
    EXPECT_EQ(std::regex_replace(content, prefix, ""), logged);
}

TEST(LoggingManager, KeepsTheNewestFilesUpToTheLimit)
{
    TempDir dir;
    {
        LoggingManager manager;
        // With a rotation size of 1 no second record fits into a file, so six records make files 0
        // to 5, and the limit of 3 keeps 3, 4 and 5.
        manager.AddSink(manager.AddFileSink(dir.Path(), Pattern, 1, true, 3));
        for (int i = 0; i < 6; ++i) {
            LOG_INFO << "one file each";
        }
    }
    EXPECT_EQ(FileNames(dir.Path()), (std::vector<std::string>{LogName(3, ".gz"), LogName(4, ".gz"), LogName(5, ".gz")}));
}

TEST(LoggingManager, NumberingContinuesAfterTheCompressedFilesFound)
{
    TempDir dir;
    // Stands for an archive of an earlier run. Its content is not gzip data, as the numbering goes
    // by the name.
    WriteFile(dir.Path() / LogName(7, ".gz"), "old");
    LoggingManager manager;
    manager.AddSink(manager.AddFileSink(dir.Path(), Pattern, 1 << 20, true, 10));
    LOG_INFO << "after the old ones";
    manager.Flush();
    // The counter goes on from 7 to 8. The file is still open and therefore not compressed yet.
    EXPECT_TRUE(fs::exists(dir.Path() / LogName(8)));
}

TEST(LoggingManager, LogFilesAreNotOpenedThroughLinks)
{
    TempDir dir;
    const auto target = dir.Path() / "elsewhere";
    WriteFile(target, "keep");
    const auto logs = dir.Path() / "Logs";
    fs::create_directory(logs);
    // The link takes the name with counter 0, the first one the sink will try.
    fs::create_symlink(target, logs / LogName(0));
    {
        LoggingManager manager;
        manager.AddSink(manager.AddFileSink(logs, Pattern, 1 << 20, true, 10));
        // Opening the file fails because of the link, which costs this record; the next record
        // goes to counter 1.
        LOG_INFO << "lost at the link";
        LOG_INFO << "written to the next name";
    }
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_TRUE(fs::is_symlink(logs / LogName(0)));
    EXPECT_NE(ReadGzip(logs / LogName(1, ".gz")).find("written to the next name"), std::string::npos);
}

TEST(LoggingManager, MissingLogFoldersAreMadeForTheOwnerOnly)
{
    TempDir dir;
    const auto logs = dir.Path() / "Tervalis" / "Logs";
    LoggingManager manager;
    // The call alone has to make both folders: the sink is not registered and nothing is logged.
    manager.AddFileSink(logs, Pattern, 1 << 20, true, 10);
    for (const auto& folder : {logs.parent_path(), logs}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        // The mask leaves the permission bits and drops the file type. The parent folder is
        // checked too, since it was missing as well.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

TEST(LoggingManager, SeverityFilterDropsLowerRecordsAndReportsTheLevel)
{
    TempDir dir;
    LoggingManager manager;
    manager.AddSink(manager.AddFileSink(dir.Path(), Pattern, 1 << 20, false, std::nullopt));

    // Level 2 lets warnings and above through. Its own report is a warning, so it is the first
    // line in the file.
    manager.SetSeverityFilter(2);
    LOG_DEBUG << "debug record";
    LOG_INFO << "info record";
    LOG_WARNING << "warning record";
    // An unknown level filters like fatal, so the error record below is dropped. The report of
    // this change has severity 1 and does not reach the file either.
    manager.SetSeverityFilter(7);
    LOG_ERROR << "error record";
    LOG_FATAL << "fatal record";
    manager.Flush();

    std::vector<std::string> messages;
    for (const auto& line : CrLfLines(ReadFile(dir.Path() / LogName(0)))) {
        // Cuts off the time and the thread id, which differ from run to run.
        messages.push_back(line.substr(line.find('[')));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"[warning]: Setting component log level to warn",
                            "[warning]: warning record", "[fatal]: fatal record"}));
}

TEST(LoggingManager, ReportsEachLevelAtItsOwnSeverityAlsoWithoutSinks)
{
    struct Case {
        int level;
        int severity;
        std::string message;
    };
    // A known level is reported one severity number higher, just high enough to pass the filter it
    // announces. The two unknown levels are reported at severity 1 while a stricter filter holds,
    // yet the capture must see them: the filter may not hold back records from a sink that is not
    // the manager's.
    const Case cases[] = {{0, 1, "Setting component log level to debug"}, {1, 2, "Setting component log level to info"},
        {2, 3, "Setting component log level to warn"}, {3, 4, "Setting component log level to error"},
        {4, 5, "Setting component log level to critical"}, {-1, 1, "Setting unknown component log level"},
        {7, 1, "Setting unknown component log level"}};
    LoggingManager manager;
    for (const auto& c : cases) {
        ScopedLogCapture capture;
        manager.SetSeverityFilter(c.level);
        EXPECT_EQ(capture.Messages(), std::vector<std::string>{c.message}) << c.level;
        EXPECT_EQ(capture.SeverityOf(c.message), c.severity) << c.level;
    }
}

TEST(LoggingManager, SinkAddedTwiceIsRegisteredOnceAndRemovedFromTheCoreByOneRemove)
{
    TempDir dir;
    LoggingManager manager;
    auto sink = manager.AddFileSink(dir.Path(), Pattern, 1 << 20, false, std::nullopt);
    manager.AddSink(sink);
    // A second registration would show in one of two ways: "once" would be written twice, or a
    // single RemoveSink would leave the sink active for the next message.
    manager.AddSink(sink);
    LOG_INFO << "once";
    manager.RemoveSink(sink);
    LOG_INFO << "not any more";
    manager.Flush();
    const auto lines = CrLfLines(ReadFile(dir.Path() / LogName(0)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("]: once"), std::string::npos);
}

TEST(LoggingManager, SinkOutlivingTheManagerCompressesItsLastFileOnTheReleasingThread)
{
    TempDir dir;
    // Declared outside the block so that this reference keeps the sink alive after the manager.
    LogSinkPtr sink;
    {
        LoggingManager manager;
        sink = manager.AddFileSink(dir.Path(), Pattern, 1 << 20, true, 10);
        manager.AddSink(sink);
        LOG_INFO << "last words";
    }
    // The sink still holds its file open, so the end of the manager has neither rotated nor
    // compressed it.
    EXPECT_EQ(FileNames(dir.Path()), std::vector<std::string>{LogName(0)});
    // Drops the last reference, and the sink stores its file as it goes. The compression thread
    // ended with the manager, so the archive is made during this call and can be checked without
    // waiting.
    sink.reset();
    EXPECT_EQ(FileNames(dir.Path()), std::vector<std::string>{LogName(0, ".gz")});
}

TEST(LoggingManager, FileSinksShareOneCompressionThread)
{
    TempDir dir;
    // ThreadSanitizer's runtime starts a thread of its own with the program's first: one made and
    // ended here starts it before the count.
    std::thread([] {}).join();
    const auto before = ThreadCount();
    LoggingManager manager;
    manager.AddFileSink(dir.Path() / "a", Pattern, 1 << 20, true, 10);
    manager.AddFileSink(dir.Path() / "b", Pattern, 1 << 20, true, 10);
    // Two compressing sinks add one thread between them, and it is there before anything has been
    // logged.
    EXPECT_EQ(ThreadCount(), before + 1);
}

TEST(LoggingManager, ConsoleSinkWritesWideLinesToTheStandardOutput)
{
    std::wostringstream captured;
    // The stream writes into captured from here on; the old buffer is kept to be put back.
    auto* previous = std::wcout.rdbuf(captured.rdbuf());
    {
        LoggingManager manager;
        auto sink = manager.AddConsoleSink();
        manager.AddSink(sink);
        LOG_ERROR << "to the console " << std::wstring(L"\u00e9");
        manager.RemoveSink(sink);
    }
    // Has to happen before captured is destroyed, or the stream would be left with a dangling
    // buffer.
    std::wcout.rdbuf(previous);
    // Unlike the lines in a file, console lines end in a bare line feed.
    const std::wregex form(LR"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (\d+) \[error\]: to the console \u00e9\n$)");
    EXPECT_TRUE(std::regex_match(captured.str(), form)) << ToUtf8(captured.str());
}

// The seconds since 1970 of a line's local time stamp, read as if it were UTC.
std::time_t StampSeconds(const std::string& line)
{
    std::tm time{};
    // The first 19 characters are the date and the time down to the second; the fraction is left
    // out. Callers compare two stamps, so the zone's offset cancels out.
    std::istringstream(line.substr(0, 19)) >> std::get_time(&time, "%Y-%m-%d %H:%M:%S");
    return ::timegm(&time);
}

// A crash handler's line goes to the file the sink has open, in the sink's form and time zone;
// it follows the sink to the next file of a rotation and stops when the sink is gone.
TEST(LoggingManager, CrashLinesReachTheOpenFileInTheFormOfItsLines)
{
    TempDir dir;
    {
        LoggingManager manager;
        // Every record after the first opens a file of its own.
        manager.AddSink(manager.AddFileSink(dir.Path(), Pattern, 1, false, std::nullopt));
        LOG_INFO << "first file";
        LOG_INFO << "second file";
        // The crash line does not pass through the sink's buffer, so the sink's own line must be
        // in the file first to come before it.
        manager.Flush();
        EXPECT_TRUE(WriteCrashLogLine(Severity::Error, "Failed to collect crash dump: \"x\""));

        const auto lines = CrLfLines(ReadFile(dir.Path() / LogName(1)));
        ASSERT_EQ(lines.size(), 2u);
        const std::regex& form = LineForm();
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[1], match, form)) << lines[1];
        EXPECT_EQ(match[1].str(), std::to_string(::gettid()));
        EXPECT_EQ(match[2].str(), "error");
        EXPECT_EQ(match[3].str(), "Failed to collect crash dump: \"x\"");
        // If the crash line were stamped in UTC and the sink's line in local time, they would lie
        // hours apart wherever the two differ.
        const auto late = StampSeconds(lines[1]) - StampSeconds(lines[0]);
        EXPECT_TRUE(late >= 0 && late < 60) << lines[0] << "\n" << lines[1];
        // The file rotated out before the crash line still has just its own record.
        EXPECT_EQ(CrLfLines(ReadFile(dir.Path() / LogName(0))).size(), 1u);

        // The sink flushed part of a line before the crash: the crash line starts on a line of its own.
        std::ofstream(dir.Path() / LogName(1), std::ios::app | std::ios::binary) << "2026-1";
        EXPECT_TRUE(WriteCrashLogLine(Severity::Info, "after a part"));
        const auto after = CrLfLines(ReadFile(dir.Path() / LogName(1)));
        // Two earlier lines, the cut-off part and the new crash line make four. CrLfLines also
        // checks that the part was ended with CR LF and not with a bare line feed.
        ASSERT_EQ(after.size(), 4u);
        EXPECT_EQ(after[2], "2026-1");
        ASSERT_TRUE(std::regex_match(after[3], match, form)) << after[3];
        EXPECT_EQ(match[3].str(), "after a part");
    }
    // The sink went with the manager, so no log file is open and the writer reports that by
    // returning false.
    EXPECT_FALSE(WriteCrashLogLine(Severity::Info, "after the sink"));
}

}  // namespace Morvane::Dravik::Logging::LoggingManagerTests
