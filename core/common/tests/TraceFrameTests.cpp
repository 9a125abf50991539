/*
 * Tests how a TraceFrame takes its levels, outputs and line format from the registry, and what it
 * writes when it starts and ends. Each test prepares its settings or folders first, keeps the
 * frame in an inner block and looks at the result after the block, because the end line and the
 * clean-up of old logs come with the frame's destruction. Results are read from the log folder
 * under the machine root or from captured standard output.
 */
#include "kernel/win/framework/usermode/diagnostics/TraceFrame.h"

#include "core/common/tests/UnconfiguredTrace.h"

#include "common/testing/FileText.h"
#include "common/testing/ScopedMachineRoot.h"
#include "platform/MachineRoot.h"
#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Morvane::Kernel::UserMode::Diagnostics;
using Morvane::Kernel::UserMode::Diagnostics::Testing::ResetTraceRedirector;
using Morvane::Kernel::UserMode::Diagnostics::Testing::UnconfiguredTrace;
namespace Registry = Morvane::Platform::Registry;

namespace {

// A registry value of the component "Vardeno": a DWORD, or raw bytes of another type.
struct Setting {
    const wchar_t* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
};

Setting Dword(const wchar_t* name, std::uint32_t value)
{
    // Least significant byte first, as the registry stores a DWORD: 3 becomes 03 00 00 00.
    return {name, Registry::ValueType::Dword,
            {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}};
}

class TraceFrameTest : public UnconfiguredTrace {
protected:
    void Set(const std::vector<Setting>& settings)
    {
        Registry::Key key;
        // A failed ASSERT leaves only Set, not the test that called it.
        ASSERT_EQ(Registry::CreateKey(Registry::LocalMachine(), L"SOFTWARE\\Morvane\\Vardeno", Registry::Access::Write,
                                      key),
                  0u);
        for (const Setting& setting : settings) {
            ASSERT_EQ(Registry::SetValue(key, setting.name, setting.type, setting.data.data(),
                                         static_cast<std::uint32_t>(setting.data.size())),
                      0u);
        }
    }

    std::filesystem::path LogFolder() const
    {
        // Asks for the machine root on each call, so the path follows the root that is active at
        // that moment, including one set up by a single case.
        return Morvane::Platform::MachineRoot() / "drives" / "C" / "ProgramData" / "Morvane" / "VardenoLogs";
    }

    std::vector<std::filesystem::path> LogFiles() const
    {
        std::vector<std::filesystem::path> files;
        // The folder is missing when nothing was logged, and directory_iterator would throw on it.
        if (std::filesystem::exists(LogFolder())) {
            for (const auto& entry : std::filesystem::directory_iterator(LogFolder())) {
                files.push_back(entry.path());
            }
        }
        return files;
    }

    // The lines of the one log file, or nothing when there is not exactly one; the byte-order
    // mark must open it.
    std::optional<std::vector<std::string>> LogLines() const
    {
        const auto files = LogFiles();
        if (files.size() != 1) {
            return std::nullopt;
        }
        const std::string bytes = Morvane::Testing::ReadFileText(files[0]);
        // FF FE is the byte-order mark of little-endian UTF-16.
        if (bytes.size() < 2 || bytes.substr(0, 2) != "\xFF\xFE") {
            return std::nullopt;
        }
        // Skips the two bytes of the mark and converts the rest to UTF-8, so that the lines can be
        // searched as narrow strings.
        const std::string text = Morvane::Platform::Text::WideToUtf8(Morvane::Platform::Text::FromUtf16LeBytes(
            reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2, bytes.size() - 2));
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Takes only lines closed by CR LF: "a\r\nb\r\n" gives "a" and "b", and text after the
        // last line end would be dropped. A file with nothing but the mark gives an empty list,
        // not nullopt.
        for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }

    Morvane::Testing::ScopedMachineRoot root;
};

// Matches a stamp such as [20240309-101112-007].
constexpr const char* kStamp = R"(\[\d{8}-\d{6}-\d{3}\])";
// Matches function, file and line, such as [Run(),Main.cpp,12].
constexpr const char* kLocation = R"(\[[^\]]+\(\),[^\],]+,\d+\])";

TEST_F(TraceFrameTest, TheRegistryChoosesLevelsOutputsAndFormat)
{
    struct Case {
        const char* name;
        std::vector<Setting> settings;
        bool file;               // a log file is written
        std::size_t lines;       // lines in it: header (3) and end line
        std::string prefix;      // every line starts so (a regular expression)
    };
    const std::string tag = R"(\[Vardeno\]\[T\])";
    // TraceLevel 0 and 1 still create the file but leave only the mark in it. A level of the wrong
    // type is ignored, so those rows expect the same as no key at all. In TraceFormat bit 1 adds
    // the time and bit 2 the location, so 3 gives both and 0 neither; without the value the time
    // alone is written.
    const Case cases[] = {
        {"no key", {}, true, 4, kStamp + tag + " "},
        {"level 0", {Dword(L"TraceLevel", 0)}, true, 0, ""},
        {"errors only", {Dword(L"TraceLevel", 1)}, true, 0, ""},
        {"level as a string", {{L"TraceLevel", Registry::ValueType::String, {'0', 0, 0, 0}}}, true, 4, kStamp + tag + " "},
        {"level as 64 bits", {{L"TraceLevel", Registry::ValueType::Qword, std::vector<std::uint8_t>(8, 0)}}, true, 4,
         kStamp + tag + " "},
        {"location only", {Dword(L"TraceFormat", 2)}, true, 4, tag + kLocation + " "},
        {"time and location", {Dword(L"TraceFormat", 3)}, true, 4, kStamp + tag + kLocation + " "},
        {"neither", {Dword(L"TraceFormat", 0)}, true, 4, tag + " "},
        {"no output", {Dword(L"TraceOutput", 0)}, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with no settings and no logs, so LogLines can insist on exactly one file; the
        // fixture's own root would carry both over from case to case.
        Morvane::Testing::ScopedMachineRoot caseRoot;  // each case on a machine of its own
        Set(c.settings);
        {
            // The settings have to be in place before this line, and the block has to close before
            // the file is read, or the end line would be missing.
            TraceFrame frame(L"Vardeno", 10061);
            if (!c.file) {
                // With no output chosen every level reports disabled, even though TraceLevel was
                // never set.
                for (std::uint32_t level = 0; level < 4; ++level) {
                    EXPECT_FALSE(IsLevelEnabled(level)) << level;
                }
            }
        }
        if (!c.file) {
            EXPECT_TRUE(LogFiles().empty());
            continue;
        }
        const auto lines = LogLines();
        ASSERT_TRUE(lines.has_value());
        ASSERT_EQ(lines->size(), c.lines);
        // Where no lines are expected this loop has nothing to check; the size comparison above
        // covers those cases.
        for (const std::string& line : *lines) {
            EXPECT_TRUE(std::regex_search(line, std::regex("^" + c.prefix))) << line;
        }
        // The header is made of the build and process line, the UTC time and the local time, in
        // that order; the end line follows as the fourth.
        if (c.lines == 4) {
            EXPECT_NE((*lines)[0].find("build: 10061, process: " + std::to_string(::getpid()) + ", '"), std::string::npos);
            EXPECT_NE((*lines)[1].find(" UTC"), std::string::npos);
            EXPECT_NE((*lines)[2].find(" LOCAL"), std::string::npos);
            // In each format the prefix closes with a bracket, so this ending fits them all.
            EXPECT_TRUE((*lines)[3].ends_with("] End")) << (*lines)[3];
        }
        // Clears the trace set-up of this case so that the next one starts unconfigured.
        ResetTraceRedirector();
    }
}

TEST_F(TraceFrameTest, ConsoleOutputCarriesTheHeaderWithoutAFile)
{
    Set({Dword(L"TraceOutput", 2)});
    // Capturing starts before the frame is built and stops after it is gone, so both the header
    // and the end line are caught.
    testing::internal::CaptureStdout();
    {
        TraceFrame frame(L"Vardeno", 10061);
        VARDENO_TRACE_E(L"Something failed: status %u\n", 5u);
    }
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(LogFiles().empty());
    // Searching for a part of the line leaves out the time stamp in front, which differs on each
    // run.
    EXPECT_NE(output.find("[Vardeno][T] build: 10061, process: "), std::string::npos) << output;
    EXPECT_NE(output.find("[Vardeno][E] Something failed: status 5\n"), std::string::npos) << output;
    EXPECT_NE(output.find("[Vardeno][T] End\n"), std::string::npos) << output;
}

TEST_F(TraceFrameTest, RetentionRunsWhenTheFrameEnds)
{
    // Made here because the old files need a folder to go in.
    std::filesystem::create_directories(LogFolder());
    {
        TraceFrame frame(L"Vardeno", 10061);
        // Files of earlier runs: one 40 days old, one from today.
        for (const char* name : {"Vardeno-20000101-000000-000.0.log", "Vardeno-20000102-000000-000.0.log"}) {
            // Written while the frame is alive, so a clean-up at its start could not account for
            // their removal.
            std::ofstream(LogFolder() / name) << "old run";
        }
        const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 40);
        // Access and modification time are both set back 40 days.
        const timespec times[2] = {{std::chrono::system_clock::to_time_t(old), 0},
                                   {std::chrono::system_clock::to_time_t(old), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (LogFolder() / "Vardeno-20000101-000000-000.0.log").c_str(), times, 0), 0);
        // The two planted files and the frame's own log.
        EXPECT_EQ(LogFiles().size(), 3u);
    }
    // Age goes by the modification time and not by the date in the name: both names say January
    // 2000, yet only the file that was set back is removed. The other one and the frame's own log
    // remain, which makes two.
    EXPECT_FALSE(std::filesystem::exists(LogFolder() / "Vardeno-20000101-000000-000.0.log"));
    EXPECT_TRUE(std::filesystem::exists(LogFolder() / "Vardeno-20000102-000000-000.0.log"));
    EXPECT_EQ(LogFiles().size(), 2u);
}

}  // namespace
