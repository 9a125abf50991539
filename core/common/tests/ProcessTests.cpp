/*
 * Tests command-line splitting on plain strings and process handling on real shells. The children
 * report through their exit codes, so each script turns what it observed into a number. HeldChild
 * keeps a child blocked on a pipe until Release, which makes the still-running checks independent
 * of timing. Errors go through AttachedHResult, which reduces a raised error to the Windows code
 * chained behind it.
 */
#include "common/testing/TempDir.h"
#include "core/common/ErrorText.h"
#include "kernel/win/framework/usermode/process/CommandLineArguments.h"
#include "kernel/win/framework/usermode/process/Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Morvane::Common::Error;
using Morvane::Kernel::UserMode::Process;
using Morvane::Kernel::UserMode::SplitCommandLine;
namespace fs = std::filesystem;

namespace {

// Widens each char by itself, which is right for ASCII only; a multi-byte character would fall
// apart.
std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// The HRESULT attached to the error that the call raises, or 0 when it raises none.
template <typename Call>
std::uint64_t AttachedHResult(Call call)
{
    try {
        call();
    } catch (const Error& error) {
        // The raised error itself carries code 1; the HRESULT belongs to the next error in the
        // chain and is read by the name "code".
        EXPECT_EQ(error.Code(), 1u);
        const Error cause = error.Next();
        return cause.IsEmpty() ? 0 : cause.Record()->operations->GetIntegerValue(cause.Record(), "code");
    }
    // The 0 returned below also stands for an error without a cause, so this added failure is what
    // tells the two apart.
    ADD_FAILURE() << "no error was raised";
    return 0;
}

// A child that waits on a named pipe until the test lets it go.
class HeldChild {
public:
    HeldChild() : fifo_(dir_.Path() / "gate")
    {
        ::mkfifo(fifo_.c_str(), 0600);
        // Assigned in the body because commandLine is declared, and so initialized, before fifo_.
        // The shell stays blocked while it opens the pipe for reading, and exit code 5 later
        // proves that it got past the read.
        commandLine = L"Z:\\bin\\sh -c \"read line < '" + Wide(fifo_.string()) + L"'; exit 5\"";
    }
    // Blocks until the child opens the pipe, so it ran on after whatever came before.
    void Release()
    {
        // The temporary stream closes at the end of the statement, which flushes the line to the
        // child.
        std::ofstream(fifo_) << "go\n";
    }

    std::wstring commandLine;

private:
    // Must stay declared before fifo_, whose initializer takes its path from here.
    Morvane::Testing::TempDir dir_;
    fs::path fifo_;
};

}  // namespace

TEST(CommandLine, SplitsAsTheRuntimeDoes)
{
    struct Case {
        std::wstring line;
        std::vector<std::wstring> arguments;
    };
    const std::vector<Case> cases{
        {L"", {}},
        {L"prog", {L"prog"}},
        {L"\"C:\\Program Files\\x.exe\" a  b", {L"C:\\Program Files\\x.exe", L"a", L"b"}},
        {L"C:\\dir\\x.exe \"two words\" \t last ", {L"C:\\dir\\x.exe", L"two words", L"last"}},
        {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},
        {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},
        {L"p C:\\dir\\ end", {L"p", L"C:\\dir\\", L"end"}},
        {L"p \"say \"\"hi\"\"\"", {L"p", L"say \"hi\""}},
        {L"p \"\"", {L"p", L""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitCommandLine(c.line), c.arguments) << c.line;
    }
}

TEST(ChildProcess, ReturnsTheExitCode)
{
    EXPECT_EQ(Process::Run(L"Z:\\bin\\sh -c \"exit 7\"", Process::kInfinite), 7u);
    // The first word after the script becomes $0, so "zero" is not counted and $# is 2; if the
    // quotes around "b c" were lost it would be 3.
    EXPECT_EQ(Process::Run(L"/bin/sh -c \"exit $#\" zero a \"b c\"", Process::kInfinite), 2u);
    // The shell kills itself here; death by a signal is reported as 128 plus the signal number.
    EXPECT_EQ(Process::Run(L"Z:\\bin\\sh -c \"kill -TERM $$\"", Process::kInfinite), 128u + SIGTERM);
}

TEST(ChildProcess, TheTimeOutLeavesTheChildRunning)
{
    HeldChild child;
    // With no time to wait, Run gives 1 while the child is still held. Release then returns only
    // once a live child has opened the pipe, so a child killed at the time-out would hang the
    // test.
    EXPECT_EQ(Process::Run(child.commandLine, 0), 1u);
    child.Release();

    HeldChild waited;
    Process process;
    process.Start(waited.commandLine);
    EXPECT_FALSE(process.Wait(0));
    EXPECT_EQ(process.GetExitCode(), Process::kStillActive);
    waited.Release();
    EXPECT_TRUE(process.Wait(Process::kInfinite));
    EXPECT_EQ(process.GetExitCode(), 5u);
}

TEST(ChildProcess, ASuspendedChildRunsOnlyAfterResume)
{
    Process process;
    // The second argument leaves descriptors uninherited, the third starts the child suspended.
    process.Start(L"Z:\\bin\\sh -c \"exit 3\"", false, true);
    EXPECT_FALSE(process.Wait(0));
    EXPECT_EQ(process.GetExitCode(), Process::kStillActive);
    process.Resume();
    EXPECT_TRUE(process.Wait(Process::kInfinite));
    EXPECT_EQ(process.GetExitCode(), 3u);
}

TEST(ChildProcess, DescriptorsAreInheritedOnlyWhenAsked)
{
    // Opened without O_CLOEXEC, so a plain fork and exec would pass it on; keeping it from the
    // child is up to Process.
    const int descriptor = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(descriptor, 0);
    // The shell looks for the same descriptor number in its own process: exit code 0 means
    // inherited, 1 means absent.
    const std::wstring probe = L"Z:\\bin\\sh -c \"test -e /proc/self/fd/" + std::to_wstring(descriptor) + L"\"";
    Process inheriting;
    inheriting.Start(probe, true);
    EXPECT_TRUE(inheriting.Wait(Process::kInfinite));
    EXPECT_EQ(inheriting.GetExitCode(), 0u);
    EXPECT_EQ(Process::Run(probe, Process::kInfinite), 1u);
    ::close(descriptor);
}

TEST(ChildProcess, FailuresRaiseWithTheWindowsError)
{
    Morvane::Testing::TempDir dir;
    // Created without execute permission, which makes starting it an access-denied error.
    const fs::path plain = dir.Path() / "not-a-program";
    std::ofstream(plain) << "data";
    struct Case {
        std::wstring commandLine;
        std::uint64_t hresult;
    };
    // The low 16 bits of each HRESULT hold the Windows error: 0x57 invalid parameter, 2 file not
    // found, 3 path not found, 5 access denied. The last row names a directory.
    const std::vector<Case> cases{
        {L"", 0x80070057},
        // No search path: a bare name or a relative path is not found.
        {L"sh -c \"exit 0\"", 0x80070002},
        {L"bin\\sh", 0x80070002},
        {L"Z:\\no\\such\\program", 0x80070003},
        {Wide(plain.string()), 0x80070005},
        {L"Z:\\bin", 0x80070005},
    };
    for (const Case& c : cases) {
        Process process;
        EXPECT_EQ(AttachedHResult([&] { process.Start(c.commandLine); }), c.hresult) << c.commandLine;
        // A failed Start must leave the object without a process id.
        EXPECT_EQ(process.Id(), 0u);
    }
    // Waiting on a process that was never started, or asking for its exit code, raises an error
    // instead of returning a value.
    Process never;
    EXPECT_NE(AttachedHResult([&] { never.Wait(0); }), 0u);
    EXPECT_NE(AttachedHResult([&] { never.GetExitCode(); }), 0u);
}
