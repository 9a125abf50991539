#include "platform/process/CommandLine.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/DriverProcessId.h"
#include "platform/process/ProcessHandle.h"
#include "platform/process/SystemTimes.h"

#include "common/testing/ChildProcess.h"
#include "common/testing/DescriptorShortage.h"
#include "common/testing/LauncherThatExecs.h"
#include "common/testing/MadeUpPid.h"
#include "common/testing/ProgramAtPath.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace Morvane::Platform;
using Morvane::Testing::ChildProcess;
using Morvane::Testing::DescriptorShortage;
using Morvane::Testing::MadeUpPid;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t InvalidParameter = 87;

// Waits until the child's /proc state letter is one of the wanted ones.
bool WaitForState(const ChildProcess& child, std::string_view wanted)
{
    for (int i = 0; i < 1000; ++i) {
        if (wanted.find(child.State()) != std::string_view::npos) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::vector<std::string> Sleeper()
{
    return {"sleep", "600"};
}

}  // namespace

TEST(ProcessHandle, DescribesThisProcess)
{
    auto self = ProcessHandle::Open(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->Id(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(self->IsRunning());

    const auto native = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(self->NativeImagePath(), native);
    std::wstring expected = L"Z:" + native.wstring();
    std::replace(expected.begin(), expected.end(), L'/', L'\\');
    EXPECT_EQ(self->ImagePath(), expected);

    EXPECT_EQ(self->ParentId(), static_cast<std::uint32_t>(::getppid()));
    const auto owner = self->Owner();
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, ::geteuid());
    EXPECT_EQ(owner->gid, ::getegid());
    EXPECT_EQ(self->Is32BitOn64Bit(), false);

    // The helper thread stays alive until the thread list has been read, however slow the machine.
    std::atomic<std::uint32_t> helperThread{0};
    std::atomic<bool> listed{false};
    std::thread helper([&] {
        helperThread = static_cast<std::uint32_t>(::gettid());
        while (!listed) std::this_thread::yield();
    });
    while (helperThread == 0) std::this_thread::yield();
    const auto threads = self->ThreadIds();
    listed = true;
    helper.join();
    ASSERT_TRUE(threads);
    EXPECT_NE(std::find(threads->begin(), threads->end(), static_cast<std::uint32_t>(::gettid())), threads->end());
    EXPECT_NE(std::find(threads->begin(), threads->end(), helperThread), threads->end());

    const auto times = self->Times();
    ASSERT_TRUE(times);
    const std::uint64_t unixEpoch = 116444736000000000ull;
    const std::uint64_t now = unixEpoch + static_cast<std::uint64_t>(::time(nullptr) + 2) * 10000000ull;
    EXPECT_GT(times->creation, unixEpoch);
    EXPECT_LE(times->creation, now);
    EXPECT_EQ(times->exit, 0u);
}

TEST(ProcessHandle, OpeningNoProcessFailsWithInvalidParameter)
{
    // pid_max is at most 4194304, so this pid never names a process.
    for (std::uint32_t pid : {0u, 4194305u, 0xFFFFFFFFu}) {
        SetLastError(0);
        EXPECT_FALSE(ProcessHandle::Open(pid)) << pid;
        EXPECT_EQ(GetLastError(), InvalidParameter) << pid;
    }
}

// An open takes three descriptors (the pidfd, the /proc folder, its stat file): whichever of them
// finds none free, the process is there and the failure says so, by id and by pid alike; a
// pid that no process has is still told so, with no descriptor free.
TEST(ProcessHandle, AnOpenShortOfDescriptorsFailsAsSuchAndNotAsNoProcess)
{
    ChildProcess running(Sleeper());
    const auto pid = static_cast<std::uint32_t>(running.Pid());
    const std::uint64_t id = RunningProcessId(pid).value_or(0);
    ASSERT_NE(id, 0u);
    const std::uint64_t goneId = ComposeProcessId(1, MadeUpPid(1));

    for (const std::size_t free : {0u, 1u, 2u}) {
        DescriptorShortage shortage(free);
        SetLastError(0);
        const bool opened = ProcessHandle::Open(pid).has_value();
        const std::uint32_t openError = GetLastError();
        SetLastError(0);
        const bool named = RunningProcessId(pid).has_value();
        const std::uint32_t nameError = GetLastError();
        SetLastError(0);
        const bool openedById = OpenProcessById(id).has_value();
        const std::uint32_t byIdError = GetLastError();
        SetLastError(0);
        const bool goneOpened = OpenProcessById(goneId).has_value();
        const std::uint32_t goneError = GetLastError();
        shortage.End();

        EXPECT_FALSE(opened) << free << " free";
        EXPECT_EQ(openError, Error::TooManyOpenFiles) << free << " free";
        EXPECT_FALSE(named) << free << " free";
        EXPECT_EQ(nameError, Error::TooManyOpenFiles) << free << " free";
        EXPECT_FALSE(openedById) << free << " free";
        EXPECT_EQ(byIdError, Error::TooManyOpenFiles) << free << " free";
        EXPECT_FALSE(NoSuchProcess(byIdError)) << free << " free";
        EXPECT_FALSE(goneOpened) << free << " free";
        EXPECT_TRUE(NoSuchProcess(goneError)) << free << " free";
    }
    EXPECT_TRUE(OpenProcessById(id)) << "opened once descriptors are free again";
}

TEST(ProcessHandle, CommandLineQuotesArgumentsOfAChild)
{
    ChildProcess child({"sh", "-c", "sleep 600; :", "arg with space", "q\"uote", ""});
    auto process = ProcessHandle::Open(static_cast<std::uint32_t>(child.Pid()));
    ASSERT_TRUE(process);
    EXPECT_EQ(process->CommandLine(), L"sh -c \"sleep 600; :\" \"arg with space\" \"q\\\"uote\" \"\"");
    EXPECT_EQ(process->ParentId(), static_cast<std::uint32_t>(::getpid()));
}

TEST(ProcessHandle, SuspendsResumesAndTerminatesAChild)
{
    const Morvane::Testing::ScopedMachineRoot root;  // where a hold in the freezer notes the child's group
    ChildProcess child(Sleeper());
    auto process = ProcessHandle::Open(static_cast<std::uint32_t>(child.Pid()));
    ASSERT_TRUE(process);

    // Held (frozen, or stopped) once the call returns, as a suspended Windows process runs no more code.
    ASSERT_TRUE(process->Suspend());
    EXPECT_EQ(child.State(), 'T');
    ASSERT_TRUE(process->Resume());
    EXPECT_TRUE(WaitForState(child, "S"));

    EXPECT_FALSE(process->WaitForExit(0ms));
    ASSERT_TRUE(process->Terminate());
    EXPECT_TRUE(process->WaitForExit(10s));
    EXPECT_FALSE(process->IsRunning());
    const auto status = child.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

// The image of a process whose program file was deleted, or replaced by another file, while it
// runs: the path it was started from, marked gone, and its own content, not the new file's.
TEST(ProcessHandle, AnImageWhoseFileIsGoneKeepsItsPathAndIsReadFromTheProcess)
{
    struct Case {
        const char* name;
        bool replaced;  // another program put at the path after the deletion
    };
    for (const Case given : {Case{"deleted", false}, Case{"replaced", true}}) {
        const auto folder = std::filesystem::temp_directory_path() / ("image-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        const auto program = folder / "dropper";
        std::filesystem::copy_file("/usr/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
        std::ofstream(program, std::ios::binary | std::ios::app) << "own bytes";
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        const auto ownSize = std::filesystem::file_size(program);
        ChildProcess child({program.string(), "600"});
        auto process = ProcessHandle::Open(static_cast<std::uint32_t>(child.Pid()));
        ASSERT_TRUE(process);
        for (int i = 0; i < 1000 && process->NativeImagePath() != program; ++i) {
            std::this_thread::sleep_for(5ms);  // until the child runs the program
        }
        EXPECT_EQ(process->ImageDeleted(), false) << given.name;

        std::filesystem::remove(program);
        if (given.replaced) {
            std::filesystem::copy_file("/usr/bin/true", program);
        }
        EXPECT_EQ(process->NativeImagePath(), program) << given.name;
        EXPECT_EQ(process->ImageDeleted(), true) << given.name;
        const FileDescriptor image = process->OpenImage();
        ASSERT_TRUE(image.Valid()) << given.name;
        struct stat status {};
        ASSERT_EQ(::fstat(image.Get(), &status), 0);
        EXPECT_EQ(static_cast<std::uintmax_t>(status.st_size), ownSize) << given.name;
        std::filesystem::remove_all(folder);
    }

    // A program run from memory never had a file.
    ChildProcess fromMemory({"/usr/bin/python3", "-c",
                             "import os\n"
                             "fd = os.memfd_create('dropper', 0)\n"
                             "os.write(fd, open('/usr/bin/sleep', 'rb').read())\n"
                             "os.execv('/proc/self/fd/%d' % fd, ['dropper', '600'])\n"});
    auto process = ProcessHandle::Open(static_cast<std::uint32_t>(fromMemory.Pid()));
    ASSERT_TRUE(process);
    for (int i = 0; i < 1000 && process->NativeImagePath() != "/memfd:dropper"; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(process->NativeImagePath(), "/memfd:dropper");
    EXPECT_EQ(process->ImageDeleted(), true);
    EXPECT_TRUE(process->OpenImage().Valid());
}

// A process's image path is a path in its own view: another program mounted over the path in a
// namespace of its own shows the path without the kernel's mark. Only the one that is the file
// at the path, as this process sees it, is named by it.
TEST(ProcessHandle, APathNamesTheProgramOnlyWhileTheFileThereIsItsRunningImage)
{
    using Morvane::Testing::ProgramAtPath;
    if (const auto why = ProgramAtPath::WhyItCannotRun()) {
        GTEST_SKIP() << *why;
    }
    ProgramAtPath::ForEachRun([](const ProgramAtPath& program) {
        const auto process = ProcessHandle::Open(static_cast<std::uint32_t>(program.Pid()));
        ASSERT_TRUE(process) << program.Name();
        EXPECT_EQ(process->NativeImagePath(), program.Path()) << program.Name();
        EXPECT_EQ(process->ImageIsNativeFileAt(program.Path()), program.IsTheFile()) << program.Name();
        const auto windowsPath = process->ImagePath();
        ASSERT_TRUE(windowsPath) << program.Name();
        EXPECT_EQ(process->ImageIsFileAt(*windowsPath), program.IsTheFile()) << program.Name();
        EXPECT_EQ(process->ImageDeleted(), !program.IsTheFile()) << program.Name();

        // Read through the process, the image is its own program, whatever lies at the path.
        const FileDescriptor image = process->OpenImage();
        ASSERT_TRUE(image.Valid()) << program.Name();
        struct stat status {};
        ASSERT_EQ(::fstat(image.Get(), &status), 0);
        const auto size = static_cast<std::uintmax_t>(status.st_size);
        EXPECT_EQ(size == std::filesystem::file_size(program.Path()), program.IsTheFile()) << program.Name();
    });
    const auto self = ProcessHandle::Open(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->ImageIsNativeFileAt(std::filesystem::path("/no/such/file")), false);
}

// An exec keeps the process (its pid, its start time, its id) and changes its image: every
// question of the image answers for the program it runs now. Once its main thread has ended while
// another runs, /proc/<pid>/exe shows nothing: it is asked through the running thread.
TEST(ProcessHandle, TheImageIsTheProgramRunNowAfterAnExecAndOnceTheMainThreadHasEnded)
{
    using Morvane::Testing::LauncherThatExecs;
    if (!std::filesystem::exists(LauncherThatExecs::kPython)) {
        GTEST_SKIP() << "needs " << LauncherThatExecs::kPython;
    }
    const auto identity = [](const std::filesystem::path& file) {
        struct stat status {};
        EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
        return FileIdentity{status.st_dev, status.st_ino};
    };
    for (const auto into : {LauncherThatExecs::Into::Sleep, LauncherThatExecs::Into::MainThreadEnded}) {
        LauncherThatExecs launcher(into);
        const auto pid = static_cast<std::uint32_t>(launcher.Pid());
        const std::uint64_t id = RunningProcessId(pid).value();
        const auto process = ProcessHandle::Open(pid);
        ASSERT_TRUE(process);
        EXPECT_EQ(process->RunningImage(), identity(launcher.Path()));
        EXPECT_EQ(RunningImageOf(id), identity(launcher.Path()));

        launcher.Exec();
        const std::string name = launcher.Program().string();
        EXPECT_EQ(RunningProcessId(pid), id) << name << ": the same process";
        EXPECT_EQ(process->RunningImage(), identity(launcher.Program())) << name;
        EXPECT_EQ(RunningImageOf(id), identity(launcher.Program())) << name;
        EXPECT_EQ(process->NativeImagePath(), launcher.Program()) << name;
        EXPECT_EQ(process->ImageIsNativeFileAt(launcher.Program()), true) << name;
        EXPECT_EQ(process->ImageIsNativeFileAt(launcher.Path()), false) << name;
        EXPECT_EQ(process->ImageDeleted(), false) << name;
        EXPECT_TRUE(process->OpenImage().Valid()) << name;
    }
}

TEST(ProcessHandle, AGoneProcessKeepsItsLastTimesAndCannotBeSignalled)
{
    std::optional<ProcessHandle> process;
    {
        ChildProcess child(Sleeper());
        process = ProcessHandle::Open(static_cast<std::uint32_t>(child.Pid()));
        ASSERT_TRUE(process);
        ASSERT_TRUE(process->Times());
    }  // killed and collected
    const auto times = process->Times();
    ASSERT_TRUE(times);
    EXPECT_FALSE(process->IsRunning());
    EXPECT_FALSE(process->Suspend());
    EXPECT_FALSE(process->Terminate());
    EXPECT_FALSE(process->ImagePath());
    EXPECT_FALSE(process->ImageDeleted());
    EXPECT_FALSE(process->OpenImage().Valid());
    EXPECT_EQ(GetLastError(), InvalidParameter);
    EXPECT_FALSE(process->CommandLine());
}

TEST(ProcessHandle, NeverActsOnANewProcessThatReusesThePid)
{
    std::optional<ProcessHandle> stale;
    pid_t pid = -1;
    {
        ChildProcess first(Sleeper());
        pid = first.Pid();
        stale = ProcessHandle::Open(static_cast<std::uint32_t>(pid));
        ASSERT_TRUE(stale);
    }
    // Ask the kernel to hand the same pid to the next process.
    std::unique_ptr<ChildProcess> second;
    for (int attempt = 0; attempt < 200 && !second; ++attempt) {
        std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
        if (!(lastPid << pid - 1 << std::flush)) {
            GTEST_SKIP() << "cannot choose the next pid here (needs root and a writable /proc/sys)";
        }
        lastPid.close();
        auto candidate = std::make_unique<ChildProcess>(Sleeper());
        if (candidate->Pid() == pid) {
            second = std::move(candidate);
        }
    }
    ASSERT_TRUE(second) << "the pid was not reused";
    ASSERT_TRUE(WaitForState(*second, "S"));

    EXPECT_FALSE(stale->Suspend());
    EXPECT_FALSE(stale->Terminate());
    EXPECT_FALSE(stale->IsRunning());
    EXPECT_FALSE(stale->CommandLine());
    EXPECT_FALSE(stale->ParentId());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(second->State(), 'S');
    EXPECT_FALSE(second->Wait(0ms));

    auto fresh = ProcessHandle::Open(static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->IsRunning());
    EXPECT_EQ(fresh->CommandLine(), L"sleep 600");
}

TEST(JoinCommandLine, QuotesAsTheCRuntimeSplits)
{
    const std::pair<std::vector<std::wstring>, std::wstring> cases[] = {
        {{}, L""},
        {{L"a", L"b"}, L"a b"},
        {{L""}, L"\"\""},
        {{L"a", L"", L"b"}, L"a \"\" b"},
        {{L"with space"}, L"\"with space\""},
        {{L"tab\there"}, L"\"tab\there\""},
        {{L"say \"hi\""}, L"\"say \\\"hi\\\"\""},
        {{L"C:\\dir\\file"}, L"C:\\dir\\file"},
        {{L"C:\\my dir\\"}, L"\"C:\\my dir\\\\\""},
        {{L"a\\\"b"}, L"\"a\\\\\\\"b\""},
    };
    for (const auto& [arguments, line] : cases) {
        EXPECT_EQ(JoinCommandLine(arguments), line) << arguments.size();
    }
}

TEST(SystemTimes, KernelTimeIncludesIdleAndTimesGrow)
{
    const auto first = GetSystemTimes();
    ASSERT_TRUE(first);
    EXPECT_GT(first->kernel, first->idle);
    EXPECT_GT(first->user, 0u);
    const auto deadline = TickCount64() + 5000;
    std::optional<SystemTimes> second;
    do {
        second = GetSystemTimes();
    } while (second && second->kernel + second->user == first->kernel + first->user && TickCount64() < deadline);
    ASSERT_TRUE(second);
    EXPECT_GT(second->kernel + second->user, first->kernel + first->user);
    EXPECT_GE(second->idle, first->idle);
}
