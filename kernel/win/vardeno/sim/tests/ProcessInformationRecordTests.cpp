#include "kernel/win/vardeno/sim/ProcessInformationRecord.h"
#include "kernel/win/vardeno/sim/RetainedProcessRecords.h"
#include "kernel/win/vardeno/sim/TrustTable.h"

#include "platform/fs/PathMapping.h"
#include "platform/process/DriverProcessId.h"

#include "contracts/vardeno/DriverRecords.h"
#include "contracts/vardeno/VardenoExports.h"

#include "common/testing/ChildProcess.h"
#include "common/testing/LauncherThatExecs.h"
#include "common/testing/ProgramAtPath.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Record = Morvane::Kernel::Vardeno::Dll::Record;

TEST(ProcessInformationRecord, ARealChildCarriesTheSha1OfItsImageFile)
{
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::ChildProcess child({"sleep", "60"});
    const auto image = std::filesystem::read_symlink("/proc/" + std::to_string(child.Pid()) + "/exe");

    std::vector<std::byte> bytes;
    ASSERT_EQ(Morvane::Platform::DriverSim::BuildProcessInformation(
                  Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(child.Pid())).value(), 0, bytes), 0u);
    ASSERT_EQ(bytes.size(), sizeof(Record::ProcessInformation));
    auto record = std::make_unique<Record::ProcessInformation>();
    std::memcpy(record.get(), bytes.data(), sizeof(*record));

    std::string hash;
    for (const std::byte b : record->ImageHash.bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(b));
        hash += digits;
    }
    const auto sha1sum = Morvane::Testing::RunCommand({"sha1sum", image.string()});
    ASSERT_EQ(sha1sum.exitCode, 0);
    EXPECT_EQ(hash, sha1sum.output.substr(0, 40));
}

// Only a process that runs is described: one that has ended is no process to describe (87, as
// for a pid no process holds), also while its parent has not collected it, never an internal
// error that a client would take for a running process it cannot describe.
TEST(ProcessInformationRecord, AnEndedProcessIsNoSuchProcessWhetherOrNotItWasCollected)
{
    Morvane::Testing::ScopedMachineRoot root;
    char sleep[] = "/bin/sleep";
    char seconds[] = "60";
    char* arguments[] = {sleep, seconds, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, sleep, nullptr, nullptr, arguments, environ), 0);
    const auto processId = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(pid)).value();
    const auto answer = [processId] {
        std::vector<std::byte> bytes;
        return Morvane::Platform::DriverSim::BuildProcessInformation(processId, 0, bytes);
    };

    std::vector<std::pair<std::string, std::uint32_t>> answers{{"running", answer()}};
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    answers.emplace_back("ended, not collected", answer());
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    answers.emplace_back("ended and collected", answer());

    const std::vector<std::pair<std::string, std::uint32_t>> expected{
        {"running", 0u}, {"ended, not collected", 87u}, {"ended and collected", 87u}};
    EXPECT_EQ(answers, expected);
}

// A process whose exit is under way (its memory and image let go, its end not yet complete, so
// not yet a zombie) is answered as an ended one (87), never with an error that a client would
// take for a running process it cannot describe. A child that lets 64 MB go on its exit is caught
// in that state: the answer counts only when the child was exiting before it was asked and still
// had not ended after.
TEST(ProcessInformationRecord, AProcessWhoseExitIsUnderWayIsAnsweredAsAnEndedOne)
{
    Morvane::Testing::ScopedMachineRoot root;
    constexpr std::size_t kMemory = std::size_t{64} << 20;
    const auto notEnded = [](pid_t pid) {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    for (int attempt = 0; attempt < 20; ++attempt) {
        int ready[2];
        int go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            void* memory = ::mmap(nullptr, kMemory, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) {
                ::_exit(1);
            }
            std::memset(memory, 1, kMemory);
            char byte = 0;
            if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        const auto processId = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(pid)).value();
        std::vector<std::byte> bytes;
        EXPECT_EQ(Morvane::Platform::DriverSim::BuildProcessInformation(processId, 0, bytes), 0u) << "running";

        ASSERT_EQ(::write(go[1], &byte, 1), 1);
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        std::error_code error;
        while (notEnded(pid) && !std::filesystem::read_symlink(exe, error).empty()) {
        }
        const bool exitingBefore = notEnded(pid);
        const std::uint32_t answer = Morvane::Platform::DriverSim::BuildProcessInformation(processId, 0, bytes);
        const bool caught = exitingBefore && notEnded(pid);
        ::close(ready[0]);
        ::close(go[1]);
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
        EXPECT_EQ(answer, 87u) << (caught ? "asked while exiting" : "asked once ended");
        if (caught) {
            return;
        }
    }
    GTEST_SKIP() << "no child was caught while its exit was under way in 20 attempts";
}

// A kept record costs its texts, not the whole text area a record is built in (192 KB): the
// stand-in keeps up to kMaxRetainedProcesses of them, whatever the number of processes that ran.
TEST(RetainedProcessRecords, AKeptRecordHoldsItsTextsNotTheWholeTextArea)
{
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Platform::DriverSim::RetainedProcessRecords retained;
    std::vector<std::unique_ptr<Morvane::Testing::ChildProcess>> children;
    for (int i = 0; i < 4; ++i) {
        children.push_back(std::make_unique<Morvane::Testing::ChildProcess>(std::vector<std::string>{"sleep", "60"}));
        const auto id = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(children.back()->Pid())).value();
        retained.Retain(id, 0);
        ASSERT_TRUE(retained.Knows(id)) << i;
    }
    EXPECT_LT(retained.BytesHeld(), 4u * 4096);
}

// A process whose program file was deleted, or replaced by another program, while it runs is
// described by its own running image: the path it was started from, marked gone (value 5, 0x2),
// with that image's size and SHA-1; and the trust status set for the image path is not its own
// any more. With the file left in place, nothing is marked and the image's status holds.
TEST(ProcessInformationRecord, AnImageWhoseFileIsGoneIsMarkedAndDescribedByTheRunningImage)
{
    namespace Sim = Morvane::Platform::DriverSim;
    Morvane::Testing::ScopedMachineRoot root;
    struct Case {
        const char* name;
        bool deleted;
        bool replaced;
    };
    for (const Case given : {Case{"left in place", false, false}, Case{"deleted", true, false},
                             Case{"replaced by another program", true, true}}) {
        const auto program = root.Path() / "dropper";
        std::filesystem::copy_file("/usr/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
        std::ofstream(program, std::ios::binary | std::ios::app) << "own bytes";
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        const auto sha1sum = Morvane::Testing::RunCommand({"sha1sum", program.string()});
        ASSERT_EQ(sha1sum.exitCode, 0);
        const auto ownSize = std::filesystem::file_size(program);
        Morvane::Testing::ChildProcess child({program.string(), "60"});
        const auto link = "/proc/" + std::to_string(child.Pid()) + "/exe";
        for (int i = 0; i < 1000 && std::filesystem::read_symlink(link) != program; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (given.deleted) {
            std::filesystem::remove(program);
        }
        if (given.replaced) {
            std::filesystem::copy_file("/usr/bin/true", program);
        }
        const auto processId = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(child.Pid())).value();

        std::vector<std::byte> bytes;
        ASSERT_EQ(Sim::BuildProcessInformation(processId, 0, bytes), 0u) << given.name;
        auto record = std::make_unique<Record::ProcessInformation>();
        std::memcpy(record.get(), bytes.data(), sizeof(*record));
        std::u16string image(record->ImagePathLength.Get() / 2, u'\0');
        std::memcpy(image.data(), record->TextArea.bytes.data() + record->ImagePathOffset.Get(), image.size() * 2);
        EXPECT_TRUE(image.ends_with(u"\\dropper")) << given.name;
        EXPECT_EQ((record->Value5.Get() & VARDENO_PROCESS_IMAGE_DELETED) != 0, given.deleted) << given.name;
        std::string hash;
        for (const std::byte b : record->ImageHash.bytes) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(b));
            hash += digits;
        }
        EXPECT_EQ(hash, sha1sum.output.substr(0, 40)) << given.name;
        EXPECT_EQ(record->Size.Get(), ownSize) << given.name;

        Sim::TrustTable trust;
        const auto path = Morvane::Platform::Fs::ToWindowsPath(program).value();
        trust.SetImage(path, Sim::TrustStatus::kWhiteListed);
        EXPECT_EQ(trust.ProcessStatus(processId),
                  given.deleted ? Sim::TrustStatus::kNotTrusted : Sim::TrustStatus::kWhiteListed)
            << given.name;
        std::filesystem::remove(program);
    }
}

// A program run over another file's path (a bind mount in a mount namespace of its own) shows that
// path unmarked: its record marks the file as gone, and neither the path's trust status nor a
// white status of its own while that path is white-listed holds for it; the same once its own
// file is deleted. The program that is the file at the path keeps both.
TEST(ProcessInformationRecord, AProgramRunOverAnotherFilesPathGetsNothingByThatPath)
{
    namespace Sim = Morvane::Platform::DriverSim;
    using Morvane::Testing::ProgramAtPath;
    if (const auto why = ProgramAtPath::WhyItCannotRun()) {
        GTEST_SKIP() << *why;
    }
    Morvane::Testing::ScopedMachineRoot root;
    ProgramAtPath::ForEachRun([](const ProgramAtPath& program) {
        const auto processId = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(program.Pid())).value();
        std::vector<std::byte> bytes;
        ASSERT_EQ(Sim::BuildProcessInformation(processId, 0, bytes), 0u) << program.Name();
        auto record = std::make_unique<Record::ProcessInformation>();
        std::memcpy(record.get(), bytes.data(), sizeof(*record));
        EXPECT_EQ((record->Value5.Get() & VARDENO_PROCESS_IMAGE_DELETED) != 0, !program.IsTheFile()) << program.Name();

        const std::uint32_t lent = program.IsTheFile() ? Sim::TrustStatus::kWhiteListed : Sim::TrustStatus::kNotTrusted;
        Sim::TrustTable trust;
        trust.SetImage(Morvane::Platform::Fs::ToWindowsPath(program.Path()).value(), Sim::TrustStatus::kWhiteListed);
        EXPECT_EQ(trust.ProcessStatus(processId), lent) << program.Name() << ": the path's status";
        trust.SetProcess(processId, Sim::TrustStatus::kWhiteListed);
        EXPECT_EQ(trust.ProcessStatus(processId), lent) << program.Name() << ": its own white status";
        trust.SetProcess(processId, Sim::TrustStatus::kBlackListed);
        EXPECT_EQ(trust.ProcessStatus(processId), Sim::TrustStatus::kBlackListed) << program.Name();
    });
}

// A status is given to a process for the program it runs. After an exec into another program
// (the same id), neither a status of its own nor its launcher's path status holds for it, also one
// set after the exec for the launcher the record described; the program it runs now is judged by
// its own path. The same once its main thread has ended while another thread runs.
TEST(TrustTable, AStatusHoldsOnlyWhileTheProcessRunsTheImageItWasGivenFor)
{
    namespace Sim = Morvane::Platform::DriverSim;
    using Morvane::Testing::LauncherThatExecs;
    if (!std::filesystem::exists(LauncherThatExecs::kPython)) {
        GTEST_SKIP() << "needs " << LauncherThatExecs::kPython;
    }
    Morvane::Testing::ScopedMachineRoot root;
    for (const auto into : {LauncherThatExecs::Into::Sleep, LauncherThatExecs::Into::MainThreadEnded}) {
        LauncherThatExecs launcher(into);
        const std::string name = launcher.Program().string();
        const auto processId = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(launcher.Pid())).value();
        const auto actor = Sim::Actor::Process(processId);
        Sim::TrustTable byPath;   // its launcher's path is white-listed, and so it is
        Sim::TrustTable ownOnly;  // no path listed: a status of its own (from a signature, the cloud)
        Sim::TrustTable late;     // described as the launcher; its status comes after the exec
        byPath.SetImage(Morvane::Platform::Fs::ToWindowsPath(launcher.Path()).value(), Sim::TrustStatus::kWhiteListed);
        byPath.SetProcess(processId, Sim::TrustStatus::kWhiteListedIgnoreInjections);
        ownOnly.SetProcess(processId, Sim::TrustStatus::kWhiteListed);
        std::vector<std::byte> bytes;
        std::optional<Morvane::Platform::FileIdentity> described;
        ASSERT_EQ(Sim::BuildProcessInformation(processId, 0, bytes, &described), 0u);
        ASSERT_TRUE(described);
        late.NoteDescribed(processId, *described);
        EXPECT_TRUE(byPath.IsTrusted(actor)) << name << ": the launcher";
        EXPECT_TRUE(ownOnly.IsTrusted(actor)) << name << ": the launcher";

        launcher.Exec();
        late.SetProcess(processId, Sim::TrustStatus::kWhiteListed);
        EXPECT_EQ(byPath.ProcessStatus(processId), Sim::TrustStatus::kNotTrusted) << name;
        EXPECT_EQ(ownOnly.ProcessStatus(processId), Sim::TrustStatus::kNotTrusted) << name;
        EXPECT_EQ(late.ProcessStatus(processId), Sim::TrustStatus::kNotTrusted) << name;
        EXPECT_FALSE(byPath.IsTrusted(actor)) << name;

        // Judged as the program it runs now: by its path, and by a status given for it.
        byPath.SetImage(Morvane::Platform::Fs::ToWindowsPath(launcher.Program()).value(), Sim::TrustStatus::kWhiteListed);
        EXPECT_EQ(byPath.ProcessStatus(processId), Sim::TrustStatus::kWhiteListed) << name;
        ownOnly.SetProcess(processId, Sim::TrustStatus::kWhiteListed);
        EXPECT_EQ(ownOnly.ProcessStatus(processId), Sim::TrustStatus::kWhiteListed) << name;
    }
}

// A white-listed program whose file is replaced while it runs (a package upgrade) gets nothing by
// its path; taking the path off the list gives it nothing back, neither does a path listed after
// its status was set.
TEST(TrustTable, AWhiteListedProgramReplacedWhileItRunsStaysUntrustedOnceItsPathIsTakenOffTheList)
{
    namespace Sim = Morvane::Platform::DriverSim;
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::TempDir folder;
    const std::filesystem::path program = folder.Path() / "backup-tool";
    std::filesystem::copy_file("/usr/bin/sleep", program);
    Morvane::Testing::ChildProcess child({program.string(), "600"});
    const auto processId = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(child.Pid())).value();
    const std::wstring path = Morvane::Platform::Fs::ToWindowsPath(program).value();
    Sim::TrustTable trust;
    trust.SetImage(path, Sim::TrustStatus::kWhiteListed);
    trust.SetProcess(processId, Sim::TrustStatus::kWhiteListedIgnoreInjections);
    EXPECT_EQ(trust.ProcessStatus(processId), Sim::TrustStatus::kWhiteListedIgnoreInjections);

    // The upgrade: a new file renamed over the path.
    std::filesystem::copy_file("/usr/bin/sleep", folder.Path() / "new");
    std::filesystem::rename(folder.Path() / "new", program);
    EXPECT_EQ(trust.ProcessStatus(processId), Sim::TrustStatus::kNotTrusted) << "listed";
    trust.SetImage(path, Sim::TrustStatus::kNotTrusted);
    EXPECT_EQ(trust.ProcessStatus(processId), Sim::TrustStatus::kNotTrusted) << "taken off the list";
}
