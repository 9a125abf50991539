#include "kernel/win/vardeno/sim/ProcessInformationRecord.h"
#include "kernel/win/vardeno/sim/TrustTable.h"

#include "platform/fs/PathMapping.h"
#include "platform/process/DriverProcessId.h"

#include "contracts/vardeno/DriverRecords.h"
#include "contracts/vardeno/VardenoExports.h"

#include "common/testing/ChildProcess.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <spawn.h>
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
