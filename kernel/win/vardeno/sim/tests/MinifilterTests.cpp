#include "platform/process/DriverProcessId.h"
#include "kernel/win/vardeno/sim/Minifilter.h"
#include "kernel/win/vardeno/sim/RetainedProcessRecords.h"
#include "kernel/win/vardeno/sim/WatchLists.h"
#include "kernel/win/vardeno/sim/scenario/EngineScenarioDriver.h"
#include "kernel/win/vardeno/sim/scenario/SessionAnswers.h"

#include "RecordingNotifier.h"
#include "common/testing/ChildAtPid.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/DescriptorShortage.h"
#include "common/testing/FileText.h"
#include "common/testing/MadeUpPid.h"
#include "common/testing/ScopedMachineRoot.h"
#include "contracts/vardeno/DriverRecords.h"
#include "contracts/vardeno/RequestBlocks.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <linux/sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Morvane::Platform::DriverSim;
using Morvane::Platform::ComposeProcessId;
using Morvane::Platform::PidOfProcessId;
using Morvane::Platform::RunningProcessId;
using Morvane::Platform::StartTicksOfProcessId;
using Morvane::Platform::DriverSim::Testing::RecordingNotifier;
using Morvane::Testing::MadeUpPid;
namespace Api = Morvane::Kernel::Vardeno::Driver::Api;
namespace Dll = Morvane::Kernel::Vardeno::Dll;
namespace Request = Dll::Request;
namespace Record = Dll::Record;
namespace Device = Morvane::Platform::Device;
namespace Fs = Morvane::Platform::Fs;
using Code = Dll::RequestCode;


namespace {

SessionId MakeId(std::uint8_t seed)
{
    SessionId id{};
    for (std::size_t i = 0; i < id.size(); ++i) {
        id[i] = static_cast<std::uint8_t>(seed + i);
    }
    return id;
}

std::vector<std::byte> Bytes(std::string_view text)
{
    const auto* data = reinterpret_cast<const std::byte*>(text.data());
    return {data, data + text.size()};
}

std::string Text(std::span<const std::byte> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::uint32_t ReadU32(const std::vector<std::byte>& bytes, std::size_t offset = 0)
{
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// A child that sleeps until the test ends it: sleep, or a shell that sleeps (another program).
// It runs in a process group of its own, ended as a whole: the shell's own sleep would otherwise
// outlive the test and hold its output open, so that ctest waits for it until its timeout.
class SleepingChild {
public:
    explicit SleepingChild(bool shell = false)
        : child_(std::in_place, shell ? std::vector<std::string>{"/bin/sh", "-c", "sleep 1000; exit 0"}
                                      : std::vector<std::string>{"/bin/sleep", "1000"})
    {
    }
    pid_t Pid() const { return child_ ? child_->Pid() : 0; }
    // The stand-in's id of it (DriverProcessId.h); 0 once it has ended.
    std::uint64_t Id() const { return RunningProcessId(static_cast<std::uint32_t>(Pid())).value_or(0); }
    void End() { child_.reset(); }

private:
    std::optional<Morvane::Testing::ChildProcess> child_;
};

// The children of the process, as /proc lists them.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; list >> child;) {
        children.push_back(child);
    }
    return children;
}

// Whether the process has gone, or ended and waits to be collected.
bool Gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(") ");
    return !stat || close == std::string::npos || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

TEST(SleepingChildTest, AShellChildEndsWithTheSleepItStarted)
{
    SleepingChild shell(true);
    std::vector<pid_t> started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((started = ChildrenOf(shell.Pid())).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(started.size(), 1u) << "the shell did not start its sleep within 30 s";
    shell.End();
    while (!Gone(started.front()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool gone = Gone(started.front());
    if (!gone) {
        ::kill(started.front(), SIGKILL);
    }
    EXPECT_TRUE(gone) << "the shell's sleep (pid " << started.front() << ") outlived it";
}

using Morvane::Testing::ChildAtPid;

class MinifilterTest : public ::testing::Test {
protected:
    MinifilterTest()
    {
        std::filesystem::create_directories(root.Path() / "drives" / "C" / "Data");
        notifier.Admit(connection);
    }

    template <class Block>
    Device::ControlAnswer Send(Code code, const Block& block, std::uint32_t outputCapacity = 0)
    {
        return engine.HandleProductRequest(static_cast<std::uint32_t>(code), std::as_bytes(std::span(&block, 1)),
                                           outputCapacity, peer);
    }

    std::uint32_t Create(const SessionId& id, std::uint32_t maxFiles = 0, std::uint64_t storageSizeMb = 100)
    {
        auto block = std::make_unique<Request::CreateSession>();
        block->SessionId = id;
        block->StorageSize.Set(storageSizeMb);
        block->MaxFiles.Set(maxFiles);
        block->MaxFileSize.Set(10);
        return Send(Code::CreateSession, *block).status;
    }

    std::uint32_t Start(const SessionId& id, std::uint64_t connectionId = kConnectionId)
    {
        Request::StartSession block;
        block.SessionId = id;
        block.ConnectionId.Set(connectionId);
        block.Features.Set(0x5);
        return Send(Code::StartSession, block).status;
    }

    std::uint32_t AddMask(const SessionId& id, std::u16string_view mask, std::uint64_t start = 0,
                          std::uint32_t size = 0)
    {
        auto block = std::make_unique<Request::AddFileMask>();
        block->SessionId = id;
        block->Mask.SetText(mask);
        block->RangeStart.Set(start);
        block->RangeSize.Set(size);
        return Send(Code::AddFileMask, *block).status;
    }

    void StartedSessionWatching(std::u16string_view mask, std::uint64_t start = 0, std::uint32_t size = 0,
                                std::uint32_t maxFiles = 0, std::uint64_t storageSizeMb = 100)
    {
        ASSERT_EQ(Create(id, maxFiles, storageSizeMb), 0u);
        ASSERT_EQ(AddMask(id, mask, start, size), 0u);
        ASSERT_EQ(Start(id), 0u);
    }

    Record::BasicSessionInformation Information(const SessionId& id)
    {
        Request::SessionInformation block;
        block.SessionId = id;
        const auto answer = Send(Code::GetSessionInformation, block, Dll::kSessionInformationSize);
        Record::BasicSessionInformation information;
        EXPECT_EQ(answer.status, 0u);
        if (answer.output.size() == sizeof(information)) {
            std::memcpy(&information, answer.output.data(), sizeof(information));
        }
        return information;
    }

    Device::ControlAnswer List(const SessionId& id, const Actor& actor, std::uint32_t first, std::uint32_t count,
                               std::uint32_t capacity)
    {
        Request::ModifiedFiles block;
        block.SessionId = id;
        block.Id.Set(actor.id);
        block.First.Set(first);
        block.Count.Set(count);
        return Send(actor.kind == Actor::Kind::Process ? Code::GetModifiedFilesByProcess
                                                       : Code::GetModifiedFilesByConnection,
                    block, capacity);
    }

    std::uint32_t ForProcess(Code code, const SessionId& id, std::uint64_t processId)
    {
        Request::SessionAndId block;
        block.SessionId = id;
        block.Id.Set(processId);
        return Send(code, block, 4).status;
    }

    std::filesystem::path Native(std::wstring_view path) { return *Fs::ToNativePath(path); }

    void WriteNative(std::wstring_view path, std::string_view content)
    {
        std::ofstream(Native(path), std::ios::binary) << content;
    }

    std::string ReadNative(std::wstring_view path)
    {
        return Morvane::Testing::ReadFileText(Native(path));
    }

    static constexpr std::uint64_t kConnectionId = 0x1234;
    Morvane::Testing::ScopedMachineRoot root;
    RecordingNotifier notifier;
    Minifilter engine{notifier};
    Device::PeerCredentials peer{::getpid(), ::getuid(), ::getgid()};
    ConnectionKey connection{static_cast<std::uint64_t>(::getpid()), kConnectionId};
    SessionId id = MakeId(1);
    Actor process = Actor::Process(MadeUpPid(4242));
};

TEST_F(MinifilterTest, SessionsFollowCreateStartStopAndDelete)
{
    EXPECT_EQ(Create(id), 0u);
    EXPECT_EQ(Create(id), 183u);
    EXPECT_EQ(Information(id).State.Get(), static_cast<std::uint32_t>(SessionState::Created));

    EXPECT_EQ(Start(id, 0x999), 1168u) << "a connection the port has not admitted";
    EXPECT_EQ(Start(id), 0u);
    EXPECT_EQ(Start(id), 183u);
    auto information = Information(id);
    EXPECT_EQ(information.State.Get(), static_cast<std::uint32_t>(SessionState::Started));
    EXPECT_EQ(information.ConnectionId.Get(), kConnectionId);
    EXPECT_EQ(information.Features.Get(), 0x5u);

    Request::SetFeaturesEnabled features;
    features.SessionId = id;
    features.FeatureMask.Set(0x30);
    features.Enable.Set(1);
    EXPECT_EQ(Send(Code::SetFeaturesEnabled, features).status, 0u);
    features.FeatureMask.Set(0x01);
    features.Enable.Set(0);
    EXPECT_EQ(Send(Code::SetFeaturesEnabled, features).status, 0u);
    EXPECT_EQ(Information(id).Features.Get(), 0x34u);

    Request::SessionOnly only;
    only.SessionId = id;
    EXPECT_EQ(Send(Code::StopSession, only).status, 0u);
    information = Information(id);
    EXPECT_EQ(information.State.Get(), static_cast<std::uint32_t>(SessionState::Stopped));
    EXPECT_EQ(information.ConnectionId.Get(), 0u);
    EXPECT_EQ(Start(id), 0u) << "a stopped session starts again";

    engine.ConnectionEnded(connection);
    EXPECT_EQ(Information(id).State.Get(), static_cast<std::uint32_t>(SessionState::Stopped));

    EXPECT_EQ(Send(Code::DeleteSession, only).status, 0u);
    EXPECT_EQ(Send(Code::DeleteSession, only).status, 2u);
    EXPECT_TRUE(engine.Sessions().empty());
}

TEST_F(MinifilterTest, RequestsNamingNoSessionAnswerFileNotFound)
{
    const SessionId unknown = MakeId(9);
    Request::SessionOnly only;
    only.SessionId = unknown;
    Request::SessionAndId withId;
    withId.SessionId = unknown;
    Request::SetStackTraceMode mode;
    mode.SessionId = unknown;
    EXPECT_EQ(Send(Code::StopSession, only).status, 2u);
    EXPECT_EQ(Send(Code::DeleteSession, only).status, 2u);
    EXPECT_EQ(Start(unknown), 2u);
    EXPECT_EQ(AddMask(unknown, u"*.txt"), 2u);
    EXPECT_EQ(Send(Code::SetStackTraceMode, mode).status, 2u);
    for (Code code : {Code::RestoreFilesModifiedByProcess, Code::CleanupSnapshotsByProcess,
                      Code::GetNumberOfModifiedFilesByProcess, Code::GetNumberOfModifiedFilesByConnection,
                      Code::GetNumberOfProcessInjectedThreads, Code::SelfDefenseRemoveProcessItem}) {
        EXPECT_EQ(Send(code, withId, 4).status, 2u) << static_cast<int>(code);
    }
}

TEST_F(MinifilterTest, MalformedRequestsAreRefused)
{
    ASSERT_EQ(Create(id), 0u);
    // Every request with one byte too few, and one with an unknown code.
    const std::vector<std::byte> big(70000);
    const std::size_t sizes[] = {2080, 28, 16, 16, 65568, 65556, 8, 12, 24, 32, 24, 65564, 66084, 40,
                                 65552, 65552, 24, 21, 65540, 24, 24, 32, 20, 17, 8, 12, 32, 24};
    for (std::uint32_t code = Dll::kFirstRequestCode; code <= Dll::kLastRequestCode; ++code) {
        const auto input = std::span(big).first(sizes[code - 1] - 1);
        EXPECT_EQ(engine.HandleProductRequest(code, input, 1 << 20, peer).status, 87u) << code;
    }
    EXPECT_EQ(engine.HandleProductRequest(29, {}, 0, peer).status, 1u);

    // A mask without its terminator.
    auto block = std::make_unique<Request::AddFileMask>();
    block->SessionId = id;
    block->Mask.bytes.fill(0x41);
    EXPECT_EQ(Send(Code::AddFileMask, *block).status, 87u);
}

TEST_F(MinifilterTest, ChangedFilesAreListedRestoredAndCleanedUp)
{
    StartedSessionWatching(u"*.txt");
    const std::wstring files[] = {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt", L"C:\\Data\\c.txt"};
    for (const auto& file : files) {
        WriteNative(file, "original " + Morvane::Platform::Text::WideToUtf8(file));
    }
    const auto secret = Bytes("ENCRYPTED");
    for (const auto& file : files) {
        const ActivityResult result = engine.WriteFile(process, file, 0, secret);
        EXPECT_EQ(result.status, 0u);
        EXPECT_EQ(result.notified, 1u);
        EXPECT_EQ(ReadNative(file).substr(0, 9), "ENCRYPTED");
    }
    // A second change of a file keeps its first snapshot.
    EXPECT_EQ(engine.WriteFile(process, files[0], 3, Bytes("again")).status, 0u);
    EXPECT_EQ(Information(id).SnapshotCount.Get(), 3u);

    const auto sent = notifier.Sent();
    ASSERT_EQ(sent.size(), 4u);
    const auto& write = sent[0]->As<Api::FileWriteNotification>();
    EXPECT_EQ(write.volumeName, u"\\Device\\HarddiskVolume2");
    EXPECT_EQ(write.path, u"\\Data\\a.txt");
    EXPECT_EQ(write.modifier, 0u);
    EXPECT_EQ(write.id, MadeUpPid(4242));
    EXPECT_EQ(Text(write.change.data), "ENCRYPTED");
    EXPECT_EQ(write.pastRange.offset, 0u);
    EXPECT_EQ(Text(write.pastRange.data), "original ");

    EXPECT_EQ(ForProcess(Code::GetNumberOfModifiedFilesByProcess, id, process.id), 0u);
    auto listed = List(id, process, 0, 3, 3 * sizeof(Record::ModifiedFile) + 4);
    ASSERT_EQ(listed.status, 0u);
    ASSERT_EQ(ReadU32(listed.output), 3u);
    ASSERT_EQ(listed.output.size(), 3 * sizeof(Record::ModifiedFile) + 4);
    const auto* entries = reinterpret_cast<const Record::ModifiedFile*>(listed.output.data() + 4);
    EXPECT_EQ(entries[1].Path.Text(), u"\\Data\\b.txt");
    EXPECT_EQ(entries[1].VolumeName.Text(), u"\\Device\\HarddiskVolume2");

    notifier.Clear();
    EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, process.id), 0u);
    for (const auto& file : files) {
        EXPECT_EQ(ReadNative(file), "original " + Morvane::Platform::Text::WideToUtf8(file));
    }
    const auto restored = notifier.Sent();
    ASSERT_EQ(restored.size(), 3u);
    EXPECT_EQ(restored[2]->As<Api::FileRestoreNotification>().path, u"\\Data\\c.txt");
    EXPECT_EQ(restored[2]->As<Api::FileRestoreNotification>().restoredPath, u"\\Data\\c.txt");
    EXPECT_EQ(restored[2]->As<Api::FileRestoreNotification>().processId, MadeUpPid(4242));
    EXPECT_EQ(restored[2]->As<Api::FileRestoreNotification>().result, 0u);

    const std::filesystem::path snapshots = Native(engine.Sessions().front().snapshotFolder);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(snapshots), {}), 3);
    EXPECT_EQ(ForProcess(Code::CleanupSnapshotsByProcess, id, process.id), 0u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(snapshots), {}), 0);
    EXPECT_EQ(Information(id).ModifiedFileCount.Get(), 0u);

    // After the clean-up a file changed again is recorded, and snapshotted, afresh, once.
    EXPECT_EQ(engine.WriteFile(process, files[0], 0, secret).status, 0u);
    EXPECT_EQ(engine.WriteFile(process, files[0], 3, Bytes("again")).status, 0u);
    EXPECT_EQ(Information(id).ModifiedFileCount.Get(), 1u);
    EXPECT_EQ(Information(id).SnapshotCount.Get(), 1u);
}

TEST_F(MinifilterTest, RestoreUndoesCreationRenameDeletionAndTruncation)
{
    StartedSessionWatching(u"C:\\Data\\*");
    WriteNative(L"C:\\Data\\kept.doc", "kept content");
    WriteNative(L"C:\\Data\\gone.doc", "gone content");
    WriteNative(L"C:\\Data\\short.doc", "long content");

    EXPECT_EQ(engine.CreateFile(process, L"C:\\Data\\note.txt", Bytes("ransom")).status, 0u);
    EXPECT_EQ(engine.CreateFile(process, L"C:\\Data\\note.txt", Bytes("x")).status, 80u);
    EXPECT_EQ(engine.RenameFile(process, L"C:\\Data\\kept.doc", L"C:\\Data\\kept.doc.locked").status, 0u);
    EXPECT_EQ(engine.DeleteFile(process, L"C:\\Data\\gone.doc").status, 0u);
    EXPECT_EQ(engine.TruncateFile(process, L"C:\\Data\\short.doc", 4).status, 0u);
    EXPECT_EQ(ReadNative(L"C:\\Data\\short.doc"), "long");

    EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, process.id), 0u);
    EXPECT_FALSE(std::filesystem::exists(Native(L"C:\\Data\\note.txt")));
    EXPECT_FALSE(std::filesystem::exists(Native(L"C:\\Data\\kept.doc.locked")));
    EXPECT_EQ(ReadNative(L"C:\\Data\\kept.doc"), "kept content");
    EXPECT_EQ(ReadNative(L"C:\\Data\\gone.doc"), "gone content");
    EXPECT_EQ(ReadNative(L"C:\\Data\\short.doc"), "long content");

    const auto sent = notifier.Sent();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[1]->As<Api::FileRenameNotification>().newPath, u"\\Data\\kept.doc.locked");
    EXPECT_EQ(Text(sent[2]->As<Api::FileDeleteNotification>().pastRange.data), "gone content");
    const auto& truncate = sent[3]->As<Api::FileTruncateNotification>();
    EXPECT_EQ(truncate.newSize, 4u);
    EXPECT_EQ(truncate.pastRange.offset, 4u);
    EXPECT_EQ(Text(truncate.pastRange.data), " content");
}

// A restore asked again (its client went away before it recorded the first as done) writes back
// only what the process changed since the first: a file the user (or another process) changed
// after the first restore stays as they left it, and the stand-in says so. Each file is still
// notified as restored.
TEST_F(MinifilterTest, ARestoreAskedAgainLeavesWhatChangedSinceTheFirstOne)
{
    StartedSessionWatching(u"C:\\Data\\*");
    std::vector<std::string> lines;
    engine.ObserveRestores([&lines](const std::string& line) { lines.push_back(line); });
    const std::wstring files[] = {L"C:\\Data\\a.doc", L"C:\\Data\\b.doc", L"C:\\Data\\c.doc"};
    for (const auto& file : files) {
        WriteNative(file, "original");
        ASSERT_EQ(engine.WriteFile(process, file, 0, Bytes("ENCRYPTED")).status, 0u);
    }
    ASSERT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, process.id), 0u);
    EXPECT_TRUE(lines.empty());

    WriteNative(files[0], "edited by the user");
    ASSERT_EQ(engine.OverwriteFile(Actor::Process(MadeUpPid(777)), files[1], Bytes("saved by another program")).status, 0u);
    ASSERT_EQ(engine.WriteFile(process, files[2], 0, Bytes("ENCRYPTED AGAIN")).status, 0u);
    notifier.Clear();
    ASSERT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, process.id), 0u);
    EXPECT_EQ(ReadNative(files[0]), "edited by the user");
    EXPECT_EQ(ReadNative(files[1]), "saved by another program");
    EXPECT_EQ(ReadNative(files[2]), "original");
    const auto sent = notifier.Sent();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& notice : sent) {
        EXPECT_EQ(notice->As<Api::FileRestoreNotification>().result, 0u);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Restore of the files of process " + std::to_string(MadeUpPid(4242)) + " in session "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(": 2 of 3 were written back by an earlier restore and not changed by the process since; "
                            "they are left as they are now (C:\\Data\\a.doc, C:\\Data\\b.doc)"),
              std::string::npos)
        << lines[0];

    // Written back once more after the process changes them again, whatever the way.
    ASSERT_EQ(engine.RenameFile(process, files[0], L"C:\\Data\\a.doc.locked").status, 0u);
    ASSERT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, process.id), 0u);
    EXPECT_EQ(ReadNative(files[0]), "original");
    EXPECT_FALSE(std::filesystem::exists(Native(L"C:\\Data\\a.doc.locked")));
}

// A restore writes nothing back once its session's stop or deletion is answered: the client
// that stops during a restore (its service stops) is told what came back before, and every
// other file as not restored; the stand-in says how far the restore came.
TEST_F(MinifilterTest, ARestoreWritesNothingBackOnceItsSessionIsStoppedOrDeleted)
{
    for (const Code ending : {Code::StopSession, Code::DeleteSession}) {
        SCOPED_TRACE(ending == Code::StopSession ? "stopped" : "deleted");
        id = MakeId(ending == Code::StopSession ? 60 : 70);
        StartedSessionWatching(u"C:\\Data\\*");
        std::vector<std::string> lines;
        engine.ObserveRestores([&lines](const std::string& line) { lines.push_back(line); });
        std::vector<std::wstring> files;
        for (int i = 0; i < 4; ++i) {
            files.push_back(L"C:\\Data\\f" + std::to_wstring(i) + L".doc");
            WriteNative(files.back(), "original");
            ASSERT_EQ(engine.WriteFile(process, files.back(), 0, Bytes("ENCRYPTED")).status, 0u);
        }
        // The client's stop comes while it is told of the second file.
        notifier.Clear();
        int told = 0;
        notifier.SetReply([&](const Api::Notification&) -> std::optional<DriverReply> {
            if (++told == 2) {
                Request::SessionOnly only;
                only.SessionId = id;
                EXPECT_EQ(Send(ending, only).status, 0u);
            }
            return DriverReply{};
        });
        EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, process.id), 995u);
        notifier.SetReply({});

        std::vector<std::uint32_t> results;
        for (const auto& sent : notifier.Sent()) {
            results.push_back(sent->As<Api::FileRestoreNotification>().result);
        }
        EXPECT_EQ(results, (std::vector<std::uint32_t>{0, 0, 995, 995}));
        EXPECT_EQ(ReadNative(files[1]), "original");
        EXPECT_EQ(ReadNative(files[2]), "ENCRYPTED");
        EXPECT_EQ(ReadNative(files[3]), "ENCRYPTED");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(": its session was stopped after 2 of 4 files; the other 2 are not written back"),
                  std::string::npos)
            << lines[0];
        engine.ObserveRestores({});
    }
}

TEST_F(MinifilterTest, MasksAndTheirRangesDecideWhatIsSeen)
{
    struct Case {
        const char* name;
        std::u16string mask;
        std::uint64_t rangeStart;
        std::uint32_t rangeSize;
        bool seen;
        std::uint64_t pastOffset;
        std::string pastBytes;
    };
    const Case cases[] = {
        {"extension, whole file", u"*.TXT", 0, 0, true, 2, "cd"},
        {"full path", u"C:\\Data\\*", 0, 0, true, 2, "cd"},
        {"range covering the write", u"*.txt", 3, 10, true, 3, "d"},
        {"range beside the write", u"*.txt", 4, 10, true, 0, ""},
        {"other extension", u"*.doc", 0, 0, false, 0, ""},
    };
    std::uint8_t seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        id = MakeId(seed++);
        StartedSessionWatching(c.mask, c.rangeStart, c.rangeSize);
        WriteNative(L"C:\\Data\\f.txt", "abcdef");
        notifier.Clear();
        const ActivityResult result = engine.WriteFile(process, L"C:\\Data\\f.txt", 2, Bytes("XY"));
        EXPECT_EQ(result.status, 0u);
        EXPECT_EQ(ReadNative(L"C:\\Data\\f.txt"), "abXYef");
        EXPECT_EQ(result.notified, c.seen ? 1u : 0u);
        const auto sent = notifier.Sent();
        ASSERT_EQ(sent.size(), c.seen ? 1u : 0u);
        if (c.seen) {
            const auto& write = sent[0]->As<Api::FileWriteNotification>();
            EXPECT_EQ(write.pastRange.size, c.pastBytes.size());
            if (!c.pastBytes.empty()) {
                EXPECT_EQ(write.pastRange.offset, c.pastOffset);
            }
            EXPECT_EQ(Text(write.pastRange.data), c.pastBytes);
        }
        EXPECT_EQ(Information(id).ModifiedFileCount.Get(), c.seen ? 1u : 0u);
        Request::SessionOnly only;
        only.SessionId = id;
        EXPECT_EQ(Send(Code::DeleteSession, only).status, 0u);
    }
}

// What each file's restore notification said, in order.
std::vector<std::uint32_t> RestoreResults(const RecordingNotifier& notifier)
{
    std::vector<std::uint32_t> results;
    for (const auto& sent : notifier.Sent()) {
        if (std::holds_alternative<Api::FileRestoreNotification>(sent->notification)) {
            results.push_back(sent->As<Api::FileRestoreNotification>().result);
        }
    }
    return results;
}

// A file the store cannot keep a copy of is changed all the same, without one, and told like any
// other change; its restore tells it as not restored and leaves it as it is.
TEST_F(MinifilterTest, AChangeOfAFileTooLargeToCopyIsMadeWithoutACopyAndItsRestoreToldAsNotRestored)
{
    struct Case {
        const char* name;
        std::uint64_t storageSizeMb;
        std::uintmax_t fileSize;
    };
    // The fixture's sessions keep copies of up to 10 MB.
    const Case cases[] = {{"larger than the largest copy", 100, 11u << 20}, {"larger than the whole store", 1, 2u << 20}};
    std::uint8_t seed = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        id = MakeId(seed++);
        StartedSessionWatching(u"*.txt", 0, 0, 1000, c.storageSizeMb);
        std::vector<std::string> lines;
        engine.ObserveRestores([&lines](const std::string& line) { lines.push_back(line); });
        WriteNative(L"C:\\Data\\a.txt", "first");
        WriteNative(L"C:\\Data\\b.txt", "second");
        std::filesystem::resize_file(Native(L"C:\\Data\\b.txt"), c.fileSize);
        EXPECT_EQ(engine.WriteFile(process, L"C:\\Data\\a.txt", 0, Bytes("XXXXX")).status, 0u);
        notifier.Clear();
        const ActivityResult large = engine.WriteFile(process, L"C:\\Data\\b.txt", 0, Bytes("XXXXX"));
        EXPECT_EQ(large.status, 0u);
        EXPECT_EQ(large.notified, 1u);
        EXPECT_EQ(ReadNative(L"C:\\Data\\b.txt").substr(0, 6), std::string("XXXXXd"));
        EXPECT_EQ(Information(id).ModifiedFileCount.Get(), 2u);
        EXPECT_EQ(Information(id).SnapshotCount.Get(), 1u);
        const auto drops = engine.TakeSnapshotDrops();
        ASSERT_EQ(drops.size(), 1u);
        EXPECT_EQ(drops.at(id).tooLarge, 1u);
        EXPECT_EQ(drops.at(id).Dropped(), 0u);

        notifier.Clear();
        EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, process.id), 2u);
        EXPECT_EQ(RestoreResults(notifier), (std::vector<std::uint32_t>{0, 2}));
        EXPECT_EQ(ReadNative(L"C:\\Data\\a.txt"), "first");
        EXPECT_EQ(ReadNative(L"C:\\Data\\b.txt").substr(0, 6), std::string("XXXXXd"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(": 1 of 2 were changed without a snapshot"), std::string::npos) << lines[0];
        engine.ObserveRestores({});
        Request::SessionOnly only;
        only.SessionId = id;
        EXPECT_EQ(Send(Code::DeleteSession, only).status, 0u);
    }

    EXPECT_EQ(engine.WriteFile(process, L"D:\\x.txt", 0, Bytes("x")).status, 3u);
    EXPECT_EQ(engine.WriteFile(process, L"C:\\Data\\missing.txt", 0, Bytes("x")).status, 2u);
}

// A store at its limits makes room rather than refuse a change: the copies of the processes that
// ended earliest go first, then the oldest of the running process that holds the most. A file
// whose copy went is still listed, and its restore says it was not restored and leaves it.
TEST_F(MinifilterTest, AStoreAtItsLimitsLetsTheCopiesOfTheEarliestEndedProcessesGoFirst)
{
    struct Case {
        const char* name;
        std::uint32_t maxFiles;
        std::uint64_t storageSizeMb;
        std::size_t fileSize;  // three fit in either case
    };
    const Case cases[] = {{"at the number of files", 3, 100, 16}, {"at the storage size", 1000, 1, 340 * 1024}};
    std::uint8_t seed = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        id = MakeId(seed++);
        StartedSessionWatching(u"C:\\Data\\*", 0, 0, c.maxFiles, c.storageSizeMb);
        std::vector<std::string> lines;
        engine.ObserveRestores([&lines](const std::string& line) { lines.push_back(line); });
        const Actor first = Actor::Process(MadeUpPid(501));
        const Actor second = Actor::Process(MadeUpPid(502));
        const Actor running = Actor::Process(MadeUpPid(503));
        const Actor later = Actor::Process(MadeUpPid(504));
        const std::string original(c.fileSize, 'o');
        const auto change = [&](const Actor& actor, const std::wstring& name) {
            WriteNative(L"C:\\Data\\" + name, original);
            return engine.WriteFile(actor, L"C:\\Data\\" + name, 0, Bytes("CHANGED")).status;
        };
        EXPECT_EQ(change(first, L"a"), 0u);
        EXPECT_EQ(change(first, L"b"), 0u);
        engine.Broadcast(Api::ProcessDeleteNotification{first.id});
        EXPECT_EQ(change(second, L"c"), 0u);
        engine.Broadcast(Api::ProcessDeleteNotification{second.id});
        // Full: each change from here lets one copy go.
        for (const wchar_t* name : {L"d", L"e", L"f"}) {
            EXPECT_EQ(change(running, name), 0u) << "the first ended processes' copies go: a, b, then c";
        }
        EXPECT_EQ(change(later, L"g"), 0u) << "then the oldest of the running process that holds the most: d";
        EXPECT_EQ(Information(id).SnapshotCount.Get(), 3u);
        EXPECT_EQ(Information(id).ModifiedFileCount.Get(), 7u);
        const auto drops = engine.TakeSnapshotDrops();
        ASSERT_EQ(drops.size(), 1u);
        EXPECT_EQ(drops.at(id).ofEnded, 3u);
        EXPECT_EQ(drops.at(id).ofRunning, 1u);
        EXPECT_TRUE(engine.TakeSnapshotDrops().empty()) << "told once";

        struct Restore {
            Actor actor;
            std::uint32_t status;
            std::vector<std::uint32_t> results;
            std::vector<std::wstring> originals;  // the files back as they were
        };
        const Restore restores[] = {
            {first, 2, {2, 2}, {}},
            {running, 2, {2, 0, 0}, {L"e", L"f"}},
            {later, 0, {0}, {L"g"}},
        };
        for (const Restore& restore : restores) {
            notifier.Clear();
            EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, restore.actor.id), restore.status);
            EXPECT_EQ(RestoreResults(notifier), restore.results);
        }
        for (const wchar_t* name : {L"a", L"b", L"c", L"d", L"e", L"f", L"g"}) {
            const bool back = std::wstring_view(L"efg").find(name) != std::wstring_view::npos;
            EXPECT_EQ(ReadNative(std::wstring(L"C:\\Data\\") + name).substr(0, 7), back ? original.substr(0, 7) : "CHANGED")
                << Morvane::Platform::Text::WideToUtf8(name);
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find(": 2 of 2 had their snapshots dropped to make room in the snapshot store; they are "
                                "not restored"),
                  std::string::npos)
            << lines[0];
        engine.ObserveRestores({});
        Request::SessionOnly only;
        only.SessionId = id;
        EXPECT_EQ(Send(Code::DeleteSession, only).status, 0u);
    }
}

// A program that makes many changes (or an attacker that makes many to flush the store) pays for
// them with its own earlier copies: another running process's copies stay, and so do its own
// most recent ones.
TEST_F(MinifilterTest, ManyChangesOfOneProcessLetItsOwnEarlierCopiesGoNotAnothers)
{
    StartedSessionWatching(u"C:\\Data\\*", 0, 0, 4);
    const Actor encryptor = Actor::Process(MadeUpPid(601));
    const Actor busy = Actor::Process(MadeUpPid(602));
    const auto change = [&](const Actor& actor, const std::wstring& name) {
        WriteNative(L"C:\\Data\\" + name, "original");
        return engine.WriteFile(actor, L"C:\\Data\\" + name, 0, Bytes("CHANGED")).status;
    };
    EXPECT_EQ(change(encryptor, L"doc1"), 0u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(change(busy, L"temp" + std::to_wstring(i)), 0u) << i;
    }
    EXPECT_EQ(change(encryptor, L"doc2"), 0u);
    notifier.Clear();
    EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, encryptor.id), 0u);
    EXPECT_EQ(RestoreResults(notifier), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(ReadNative(L"C:\\Data\\doc1"), "original");
    EXPECT_EQ(ReadNative(L"C:\\Data\\doc2"), "original");
    notifier.Clear();
    EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, busy.id), 2u);
    EXPECT_EQ(RestoreResults(notifier), (std::vector<std::uint32_t>{2, 2, 2, 2, 2, 2, 2, 2, 0, 0}))
        << "its two most recent copies stay";
}

// The copies a restore is writing back do not go to make room meanwhile: a change that would need
// them to go is made without a copy (its own restore tells it as not restored).
TEST_F(MinifilterTest, TheCopiesOfAProcessBeingRestoredStayUntilTheRestoreEnds)
{
    StartedSessionWatching(u"C:\\Data\\*", 0, 0, 2);
    const Actor other = Actor::Process(MadeUpPid(702));
    for (const wchar_t* name : {L"C:\\Data\\a", L"C:\\Data\\b", L"C:\\Data\\c"}) {
        WriteNative(name, "original");
    }
    ASSERT_EQ(engine.WriteFile(process, L"C:\\Data\\a", 0, Bytes("CHANGED")).status, 0u);
    ASSERT_EQ(engine.WriteFile(process, L"C:\\Data\\b", 0, Bytes("CHANGED")).status, 0u);
    engine.Broadcast(Api::ProcessDeleteNotification{process.id});
    notifier.Clear();
    std::optional<std::uint32_t> meanwhile;
    notifier.SetReply([&](const Api::Notification& notification) -> std::optional<DriverReply> {
        if (!meanwhile && std::holds_alternative<Api::FileRestoreNotification>(notification)) {
            meanwhile = engine.WriteFile(other, L"C:\\Data\\c", 0, Bytes("CHANGED")).status;
        }
        return DriverReply{};
    });
    EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, process.id), 0u);
    notifier.SetReply({});
    EXPECT_EQ(meanwhile, 0u);
    EXPECT_EQ(RestoreResults(notifier), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(ReadNative(L"C:\\Data\\b"), "original");
    EXPECT_EQ(ReadNative(L"C:\\Data\\c"), "CHANGEDl");
    EXPECT_EQ(engine.TakeSnapshotDrops().at(id).noRoom, 1u);
    notifier.Clear();
    EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, other.id), 2u);
    EXPECT_EQ(RestoreResults(notifier), (std::vector<std::uint32_t>{2}));
}

TEST_F(MinifilterTest, WhiteListedActorsChangeFilesUnseen)
{
    StartedSessionWatching(u"*.txt");
    WriteNative(L"C:\\Data\\a.txt", "content");
    struct Case {
        Actor actor;
        Code request;
        std::uint32_t status;
        bool seen;
    };
    const Case cases[] = {
        {Actor::Process(MadeUpPid(11)), Code::SetProcessTrustStatus, TrustStatus::kWhiteListed, false},
        {Actor::Process(MadeUpPid(12)), Code::SetProcessTrustStatus, TrustStatus::kWhiteListedIgnoreInjections, false},
        {Actor::Process(MadeUpPid(13)), Code::SetProcessTrustStatus, TrustStatus::kTrackedOnly, true},
        {Actor::Connection(14), Code::SetConnectionTrustStatus, TrustStatus::kWhiteListed, false},
        {Actor::Connection(15), Code::SetConnectionTrustStatus, TrustStatus::kBlackListed, true},
    };
    for (const Case& c : cases) {
        Request::TrustStatus trust;
        trust.Id.Set(c.actor.id);
        trust.Status.Set(c.status);
        ASSERT_EQ(Send(c.request, trust).status, 0u);
        const ActivityResult result = engine.WriteFile(c.actor, L"C:\\Data\\a.txt", 0, Bytes("x"));
        EXPECT_EQ(result.status, 0u);
        EXPECT_EQ(result.notified, c.seen ? 1u : 0u) << c.actor.id;
    }
    EXPECT_EQ(engine.ProcessTrustStatus(MadeUpPid(13)), TrustStatus::kTrackedOnly);
    EXPECT_EQ(engine.ConnectionTrustStatus(14), TrustStatus::kWhiteListed);

    auto image = std::make_unique<Request::SetImageFileTrustStatus>();
    image->ImagePath.SetText(u"z:\\bin\\Sleep");
    image->Status.Set(TrustStatus::kWhiteListed);
    ASSERT_EQ(Send(Code::SetImageFileTrustStatus, *image).status, 0u);
    EXPECT_EQ(engine.ImageTrustStatus(L"Z:\\bin\\sleep"), TrustStatus::kWhiteListed);
}

TEST_F(MinifilterTest, ConnectionsHaveListsOfTheirOwn)
{
    StartedSessionWatching(u"*.txt");
    WriteNative(L"C:\\Data\\a.txt", "content");
    const Actor remote = Actor::Connection(77);
    const ActivityResult result = engine.WriteFile(remote, L"C:\\Data\\a.txt", 0, Bytes("x"));
    EXPECT_EQ(result.notified, 1u);
    EXPECT_EQ(notifier.Sent()[0]->As<Api::FileWriteNotification>().modifier, 1u);
    EXPECT_EQ(List(id, remote, 0, 1, sizeof(Record::ModifiedFile) + 4).output.size(), sizeof(Record::ModifiedFile) + 4);
    EXPECT_EQ(ReadU32(List(id, Actor::Process(MadeUpPid(77)), 0, 1, sizeof(Record::ModifiedFile) + 4).output), 0u);

    NetworkConnectionRecord record;
    record.connectionId = 77;
    record.userSid = u"S-1-5-21-1";
    record.address = u"10.0.0.7";
    record.port = 445;
    record.value2 = 9;
    engine.AddNetworkConnection(record);
    Request::IdOnly query;
    query.Id.Set(77);
    const auto answer = Send(Code::GetNetworkConnectionInformation, query, 494);
    ASSERT_EQ(answer.status, 0u);
    Record::NetworkConnectionInformation information;
    std::memcpy(&information, answer.output.data(), sizeof(information));
    EXPECT_EQ(information.Address.Text(), u"10.0.0.7");
    EXPECT_EQ(information.Port.Get(), 445u);
    EXPECT_EQ(information.Value2.Get(), 9u);
    query.Id.Set(78);
    EXPECT_EQ(Send(Code::GetNetworkConnectionInformation, query, 494).status, 1168u);
}

TEST_F(MinifilterTest, ListingChecksItsRangeAndTheOutputSize)
{
    StartedSessionWatching(u"*.txt");
    for (const wchar_t* file : {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt"}) {
        WriteNative(file, "x");
        ASSERT_EQ(engine.WriteFile(process, file, 0, Bytes("y")).status, 0u);
    }
    constexpr std::uint32_t kEntry = sizeof(Record::ModifiedFile);
    struct Case {
        std::uint32_t first, count, capacity, status, delivered;
    };
    const Case cases[] = {
        {0, 0, 1000, 87, 0},                     // nothing asked for
        {0, 2, 2 * kEntry + 3, 122, 0},          // output one byte short
        {0, 3, 3 * kEntry + 4, 0, 2},            // more asked than there are
        {1, 2, 2 * kEntry + 4, 0, 1},            // from the second
        {5, 1, kEntry + 4, 0, 0},                // beyond the end
        {0, 0xFFFFFFFF, 0xFFFFFFFF, 122, 0},     // a size beyond 32 bits
    };
    for (const Case& c : cases) {
        const auto answer = List(id, process, c.first, c.count, c.capacity);
        EXPECT_EQ(answer.status, c.status) << c.first << "/" << c.count;
        if (c.status == 0) {
            EXPECT_EQ(ReadU32(answer.output), c.delivered);
            EXPECT_EQ(answer.output.size(), std::size_t{c.delivered} * kEntry + 4);
        }
    }
}

TEST_F(MinifilterTest, SelfDefenseItemsAskBeforeMatchingOpens)
{
    StartedSessionWatching(u"*.none");
    auto item = std::make_unique<Request::SelfDefenseAddFileItem>();
    item->SessionId = id;
    item->Mask.SetText(u"C:\\Data\\*.cfg");
    item->DesiredAccess.Set(0x2);  // writes
    ASSERT_EQ(Send(Code::SelfDefenseAddFileItem, *item).status, 0u);
    notifier.SetReply([](const Api::Notification&) { return DriverReply{0, 0x1, 2, 0}; });

    AccessAnswer answer = engine.AskFileAccess(50, L"C:\\Data\\app.cfg", 0x3, 1);
    EXPECT_EQ(answer.asked, 1u);
    EXPECT_EQ(answer.decision, 2u);
    EXPECT_EQ(answer.grantedAccess, 0x1u);
    const auto question = notifier.Sent().back()->As<Api::FileAccessNotification>();
    EXPECT_EQ(question.path, u"\\Data\\app.cfg");
    EXPECT_EQ(question.disposition, 1u);

    EXPECT_EQ(engine.AskFileAccess(50, L"C:\\Data\\app.cfg", 0x1, 1).asked, 0u) << "reading is not covered";
    EXPECT_EQ(engine.AskFileAccess(50, L"C:\\Data\\app.txt", 0x2, 1).asked, 0u);

    auto remove = std::make_unique<Request::SelfDefenseRemoveMask>();
    remove->SessionId = id;
    remove->Mask.SetText(u"c:\\data\\*.CFG");
    EXPECT_EQ(Send(Code::SelfDefenseRemoveFileItem, *remove).status, 0u);
    EXPECT_EQ(Send(Code::SelfDefenseRemoveFileItem, *remove).status, 1168u);
    EXPECT_EQ(engine.AskFileAccess(50, L"C:\\Data\\app.cfg", 0x2, 1).asked, 0u);

    auto registry = std::make_unique<Request::SelfDefenseAddRegistryItem>();
    registry->SessionId = id;
    registry->KeyMask.SetText(u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE*");
    registry->ValueMask.SetText(u"");
    registry->DesiredAccess.Set(0x2);
    ASSERT_EQ(Send(Code::SelfDefenseAddRegistryItem, *registry).status, 0u);
    notifier.SetReply([](const Api::Notification&) { return DriverReply{0, 0, 0, 0}; });
    answer = engine.AskRegistryKeyOpen(50, u"\\REGISTRY\\MACHINE\\Software\\Morvane\\x", 0x2, false);
    EXPECT_FALSE(answer.allowed);
    EXPECT_TRUE(std::holds_alternative<Api::RegistryKeyOpenNotification>(notifier.Sent().back()->notification));
    EXPECT_FALSE(engine.AskRegistrySetValue(50, u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE", u"V", 4, 4).allowed);
    EXPECT_TRUE(engine.AskRegistryKeyOpen(50, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Other", 0x2, false).allowed);
}

TEST_F(MinifilterTest, ProtectedProcessesArePinnedWhenAdded)
{
    StartedSessionWatching(u"*.none");
    SleepingChild child;
    Request::SelfDefenseAddProcessItem item;
    item.SessionId = id;
    item.Process.Set(static_cast<std::uint64_t>(child.Pid()));
    item.ProcessDesiredAccess.Set(0x1);  // terminate
    item.ThreadsDesiredAccess.Set(0x2);
    ASSERT_EQ(Send(Code::SelfDefenseAddProcessItem, item).status, 0u);
    notifier.SetReply([](const Api::Notification&) { return DriverReply{0, 0, 0, 0}; });

    AccessAnswer answer = engine.AskProcessAccess(50, static_cast<std::uint32_t>(child.Pid()), 0x1);
    EXPECT_EQ(answer.asked, 1u);
    EXPECT_FALSE(answer.allowed);
    answer = engine.AskThreadAccess(50, static_cast<std::uint32_t>(child.Pid()), 0x2);
    EXPECT_EQ(answer.asked, 1u);
    EXPECT_EQ(notifier.Sent().back()->As<Api::ThreadAccessNotification>().targetThreadId,
              static_cast<std::uint32_t>(child.Pid()));

    child.End();
    EXPECT_EQ(engine.AskProcessAccess(50, static_cast<std::uint32_t>(child.Pid()), 0x1).asked, 0u);
    EXPECT_EQ(Send(Code::SelfDefenseAddProcessItem, item).status, 87u) << "no such process";

    Request::SessionAndId remove;
    remove.SessionId = id;
    remove.Id.Set(item.Process.Get());
    EXPECT_EQ(Send(Code::SelfDefenseRemoveProcessItem, remove).status, 0u);
    EXPECT_EQ(Send(Code::SelfDefenseRemoveProcessItem, remove).status, 1168u);
}

TEST_F(MinifilterTest, InjectedThreadsAreListedWhileTheyLive)
{
    StartedSessionWatching(u"*.none");
    SleepingChild child;
    const auto target = child.Id();
    engine.RecordRemoteThread(50, target, static_cast<std::uint32_t>(child.Pid()), 0x4);
    engine.RecordRemoteThread(50, target, 999999, 0x4);  // a thread the target does not have
    const auto created = notifier.Sent();
    ASSERT_EQ(created.size(), 3u) << "the target's start, met first, and both threads";
    EXPECT_EQ(created[0]->As<Api::ProcessCreateNotification>().processId, target);
    EXPECT_EQ(created[1]->As<Api::RemoteThreadCreateNotification>().targetProcessId, target);

    Request::SessionAndId count;
    count.SessionId = id;
    count.Id.Set(target);
    auto answer = Send(Code::GetNumberOfProcessInjectedThreads, count, 4);
    ASSERT_EQ(answer.status, 0u);
    EXPECT_EQ(ReadU32(answer.output), 1u);

    Request::ProcessInjectedThreads list;
    list.SessionId = id;
    list.ProcessId.Set(target);
    list.Count.Set(1);
    list.Operation.Set(static_cast<std::uint32_t>(Dll::InjectedThreadOperation::Terminate));
    EXPECT_EQ(Send(Code::GetProcessInjectedThreads, list, 7).status, 122u);
    answer = Send(Code::GetProcessInjectedThreads, list, 8);
    ASSERT_EQ(answer.status, 0u);
    EXPECT_EQ(ReadU32(answer.output), 1u);
    EXPECT_EQ(ReadU32(answer.output, 4), static_cast<std::uint32_t>(child.Pid()));
    EXPECT_EQ(engine.InjectedThreads().front().lastOperation, Dll::InjectedThreadOperation::Terminate);

    child.End();
    answer = Send(Code::GetNumberOfProcessInjectedThreads, count, 4);
    EXPECT_EQ(ReadU32(answer.output), 0u);
}

TEST_F(MinifilterTest, ProcessInformationDescribesTheRealProcess)
{
    const std::uint64_t self = RunningProcessId(static_cast<std::uint32_t>(::getpid())).value();
    Request::TrustStatus trust;
    trust.Id.Set(self);
    trust.Status.Set(TrustStatus::kTrackedOnly);
    ASSERT_EQ(Send(Code::SetProcessTrustStatus, trust).status, 0u);

    Request::IdOnly query;
    query.Id.Set(self);
    EXPECT_EQ(Send(Code::GetProcessInformation, query, 1000).status, 122u);
    const auto answer = Send(Code::GetProcessInformation, query, sizeof(Record::ProcessInformation));
    ASSERT_EQ(answer.status, 0u);
    ASSERT_EQ(answer.output.size(), sizeof(Record::ProcessInformation));
    auto record = std::make_unique<Record::ProcessInformation>();
    std::memcpy(record.get(), answer.output.data(), sizeof(*record));

    auto text = [&](std::uint16_t offset, std::uint16_t length) {
        std::u16string units(length / 2, u'\0');
        std::memcpy(units.data(), record->TextArea.bytes.data() + offset, length);
        return units;
    };
    EXPECT_EQ(text(0, record->VolumeNameLength.Get()), u"\\Device\\HarddiskVolume1");
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string windowsExe = exe;  // on Z:, which maps /
    std::replace(windowsExe.begin(), windowsExe.end(), '/', '\\');
    EXPECT_EQ(Morvane::Platform::Text::Utf16ToUtf8(text(record->ImagePathOffset.Get(), record->ImagePathLength.Get())),
              windowsExe);
    const std::u16string commandLine = text(record->SecondTextOffset.Get(), record->SecondTextLength.Get());
    EXPECT_NE(commandLine.find(u"sim"), std::u16string::npos);
    EXPECT_EQ(record->ProcessId.Get(), self);
    EXPECT_EQ(record->Value1.Get(), RunningProcessId(static_cast<std::uint32_t>(::getppid())).value());
    EXPECT_EQ(record->Value2.Get(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(record->Value3.Get(), static_cast<std::uint32_t>(::getppid()));
    EXPECT_EQ(record->Value4.Get(), TrustStatus::kTrackedOnly);
    EXPECT_EQ(record->Size.Get(), std::filesystem::file_size(exe));

    for (const std::uint64_t none : {std::uint64_t{MadeUpPid(1)}, static_cast<std::uint64_t>(::getpid()),
                                     ComposeProcessId(StartTicksOfProcessId(self) + 1, PidOfProcessId(self))}) {
        query.Id.Set(none);
        EXPECT_EQ(Send(Code::GetProcessInformation, query, sizeof(Record::ProcessInformation)).status, 87u)
            << "an id of no process, even one with a running process's pid: " << none;
    }
}

}  // namespace

TEST_F(MinifilterTest, RegistryItemsAreRemovedByTheirWholeText)
{
    StartedSessionWatching(u"*.none");
    const auto add = [&](std::u16string_view key, std::u16string_view value) {
        auto item = std::make_unique<Request::SelfDefenseAddRegistryItem>();
        item->SessionId = id;
        item->KeyMask.SetText(key);
        item->ValueMask.SetText(value);
        item->DesiredAccess.Set(0x10000);
        ASSERT_EQ(Send(Code::SelfDefenseAddRegistryItem, *item).status, 0u);
    };
    const auto remove = [&](std::u16string_view text) {
        auto block = std::make_unique<Request::SelfDefenseRemoveMask>();
        block->SessionId = id;
        block->Mask.SetText(text);
        return Send(Code::SelfDefenseRemoveRegistryItem, *block).status;
    };
    const auto items = [&] {
        std::vector<std::u16string> texts;
        const std::vector<SessionView> sessions = engine.Sessions();
        for (const RegistryItemRecord& item : sessions.at(0).registryItems) {
            texts.push_back(RegistryItemText(item));
        }
        return texts;
    };
    add(u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE", u"*");
    add(u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE", u"A");
    add(u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE", u"B");

    EXPECT_EQ(remove(u"\\registry\\machine\\software\\morvane\\a"), 0u) << "a value item, in any letter case";
    EXPECT_EQ(items(), (std::vector<std::u16string>{u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE",
                                                    u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE\\B"}));
    EXPECT_EQ(remove(u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE\\A"), 1168u);
    EXPECT_EQ(remove(u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE"), 0u) << "the key item alone";
    EXPECT_EQ(items(), (std::vector<std::u16string>{u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE\\B"}));
    EXPECT_EQ(remove(u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE"), 1168u);
}

namespace {

// Clients of the stand-in other than the test itself: the peer of the requests is theirs.
class KeptSessionTest : public MinifilterTest {
protected:
    // Creates, given the mask, and starts a session as the child's.
    void StartAs(const SleepingChild& client, const SessionId& session)
    {
        ActAs(client);
        ASSERT_EQ(Create(session), 0u);
        ASSERT_EQ(AddMask(session, u"*.txt"), 0u);
        ASSERT_EQ(Start(session), 0u);
    }
    void ActAs(const SleepingChild& client)
    {
        peer.pid = client.Pid();
        notifier.Admit(ConnectionKey{static_cast<std::uint64_t>(client.Pid()), kConnectionId});
    }
    // The client's session takes the kept one over and is told what it kept: its connection.
    ConnectionKey TakeOver(const SleepingChild& client, const SessionId& session)
    {
        notifier.Clear();
        ActAs(client);
        EXPECT_EQ(Create(session), 0u);
        EXPECT_EQ(Start(session), 0u);
        EXPECT_TRUE(engine.WaitForQueuedNotices(std::chrono::seconds(10)));
        return ConnectionKey{static_cast<std::uint64_t>(client.Pid()), kConnectionId};
    }
    // The client is killed: its port connection ends with it.
    void Kill(SleepingChild& client)
    {
        engine.ConnectionEnded(ConnectionKey{static_cast<std::uint64_t>(client.Pid()), kConnectionId});
        client.End();
    }
};

}  // namespace

TEST_F(KeptSessionTest, ASessionWhoseClientDiedWatchesOnAndGoesToTheSameProgramsNextSession)
{
    SleepingChild killed;
    StartAs(killed, id);
    WriteNative(L"C:\\Data\\a.txt", "a before");
    WriteNative(L"C:\\Data\\b.txt", "b before");
    ASSERT_EQ(engine.WriteFile(process, L"C:\\Data\\a.txt", 0, Bytes("ENCRYPTED")).notified, 1u);
    Kill(killed);

    // No client: the change is still snapshotted and recorded, and nobody is told.
    notifier.Clear();
    const ActivityResult meanwhile = engine.WriteFile(process, L"C:\\Data\\b.txt", 0, Bytes("ENCRYPTED"));
    EXPECT_EQ(meanwhile.status, 0u);
    EXPECT_EQ(meanwhile.notified, 0u);
    EXPECT_TRUE(notifier.Sent().empty());
    ASSERT_EQ(engine.Sessions().size(), 1u);
    EXPECT_TRUE(engine.Sessions().front().kept);
    EXPECT_EQ(engine.Sessions().front().state, SessionState::Stopped);

    // The program is started again: its new session is the kept one, under the new id.
    SleepingChild restarted;
    const SessionId next = MakeId(100);
    ActAs(restarted);
    ASSERT_EQ(Create(next), 0u);
    auto sessions = engine.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions.front().id, next);
    EXPECT_EQ(sessions.front().state, SessionState::Created);
    ASSERT_EQ(sessions.front().modifiedFiles.size(), 1u);
    EXPECT_EQ(sessions.front().modifiedFiles.front().second.size(), 2u);
    EXPECT_EQ(sessions.front().fileMasks.size(), 1u) << "it watches on until the client has sent its own";
    EXPECT_EQ(AddMask(next, u"*.txt"), 0u);
    EXPECT_EQ(engine.Sessions().front().fileMasks.size(), 1u);
    ASSERT_EQ(Start(next), 0u);
    EXPECT_FALSE(engine.Sessions().front().kept);

    // Its restoration covers what the process changed before and while the client was gone.
    EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, next, process.id), 0u);
    EXPECT_EQ(ReadNative(L"C:\\Data\\a.txt"), "a before");
    EXPECT_EQ(ReadNative(L"C:\\Data\\b.txt"), "b before");
}

// What a restore wrote back is the session's, whatever id its client gives it: the client killed
// before it recorded the restore as done takes the session over again, once or many times, and
// asks again; the user's edit made after the first restore stays, while a file the process
// changed again is written back again.
TEST_F(KeptSessionTest, ARestoreAskedAgainAfterTakeoversLeavesWhatTheUserChangedSince)
{
    struct Case {
        const char* what;
        int takeoversBeforeTheEdit;
        int takeoversAfterTheEdit;
    };
    const Case cases[] = {
        {"one takeover", 0, 1},
        {"a kill, the user's edit, a second kill", 1, 1},
        {"three takeovers in a row", 0, 3},
    };
    std::uint8_t seed = 40;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        std::vector<std::unique_ptr<SleepingChild>> clients;
        SessionId current = MakeId(seed++);
        clients.push_back(std::make_unique<SleepingChild>());
        StartAs(*clients.back(), current);
        const auto takeOver = [&] {
            Kill(*clients.back());
            clients.push_back(std::make_unique<SleepingChild>());
            current = MakeId(seed++);
            StartAs(*clients.back(), current);
            ASSERT_EQ(engine.Sessions().size(), 1u) << "the kept session is taken over";
        };
        WriteNative(L"C:\\Data\\a.txt", "a before");
        WriteNative(L"C:\\Data\\b.txt", "b before");
        for (const wchar_t* file : {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt"}) {
            ASSERT_EQ(engine.WriteFile(process, file, 0, Bytes("ENCRYPTED")).status, 0u);
        }
        ASSERT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, current, process.id), 0u);
        ASSERT_EQ(ReadNative(L"C:\\Data\\a.txt"), "a before");

        for (int i = 0; i < item.takeoversBeforeTheEdit; ++i) {
            takeOver();
        }
        WriteNative(L"C:\\Data\\a.txt", "edited by the user");
        ASSERT_EQ(engine.WriteFile(process, L"C:\\Data\\b.txt", 0, Bytes("ENCRYPTED AGAIN")).status, 0u);
        for (int i = 0; i < item.takeoversAfterTheEdit; ++i) {
            takeOver();
        }

        notifier.Clear();
        ASSERT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, current, process.id), 0u);
        EXPECT_EQ(ReadNative(L"C:\\Data\\a.txt"), "edited by the user");
        EXPECT_EQ(ReadNative(L"C:\\Data\\b.txt"), "b before");
        const auto sent = notifier.Sent();
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                                [](const auto& notice) {
                                    return std::holds_alternative<Api::FileRestoreNotification>(notice->notification);
                                }),
                  2)
            << "each file is still told as restored";

        Request::SessionOnly only;
        only.SessionId = current;
        ASSERT_EQ(Send(Code::DeleteSession, only).status, 0u);
    }
}

TEST_F(KeptSessionTest, OnlyAKeptSessionOfAnEndedClientOfTheSameProgramIsTakenOver)
{
    struct Case {
        const char* what;
        bool stoppedByRequest;  // the client stopped its session before it went
        bool clientEnds;
        bool otherProgram;      // the next client is another program
    };
    const Case cases[] = {
        {"a session stopped by its client", true, true, false},
        {"a client that still runs", false, false, false},
        {"a client of another program", false, true, true},
    };
    for (const Case& item : cases) {
        SleepingChild first;
        const SessionId firstId = MakeId(10);
        StartAs(first, firstId);
        if (item.stoppedByRequest) {
            Request::SessionOnly only;
            only.SessionId = firstId;
            ASSERT_EQ(Send(Code::StopSession, only).status, 0u) << item.what;
        }
        engine.ConnectionEnded(ConnectionKey{static_cast<std::uint64_t>(first.Pid()), kConnectionId});
        if (item.clientEnds) {
            first.End();
        }
        SleepingChild next(item.otherProgram);
        ActAs(next);
        const SessionId nextId = MakeId(100);
        ASSERT_EQ(Create(nextId), 0u) << item.what;
        EXPECT_EQ(engine.Sessions().size(), 2u) << item.what << ": a session of its own";

        Request::SessionOnly only;
        for (const SessionId& each : {firstId, nextId}) {
            only.SessionId = each;
            EXPECT_EQ(Send(Code::DeleteSession, only).status, 0u) << item.what;
        }
    }
}

namespace MinifilterTests {

// The kinds of the notifications sent to the connection, in order, with the process each is
// about ("create 4198546", "write a.txt", ...).
std::vector<std::string> Told(const RecordingNotifier& notifier, const ConnectionKey& connection)
{
    std::vector<std::string> told;
    for (const auto& sent : notifier.Sent()) {
        if (sent->connection != connection) {
            continue;
        }
        std::visit(
            [&](const auto& about) {
                using About = std::decay_t<decltype(about)>;
                if constexpr (std::is_same_v<About, Api::ProcessCreateNotification>) {
                    told.push_back("create " + std::to_string(about.processId));
                } else if constexpr (std::is_same_v<About, Api::ProcessDeleteNotification>) {
                    told.push_back("end " + std::to_string(about.processId));
                } else if constexpr (std::is_same_v<About, Api::FileWriteNotification>) {
                    const std::u16string& path = about.path;
                    told.push_back("write " + Morvane::Platform::Text::Utf16ToUtf8(path.substr(path.rfind(u'\\') + 1)));
                } else {
                    told.push_back("other");
                }
            },
            sent->notification);
    }
    return told;
}

}  // namespace MinifilterTests

TEST_F(KeptSessionTest, WhatHappensWhileNoClientIsConnectedReachesTheClientThatTakesTheSessionOverInOrder)
{
    using MinifilterTests::Told;
    SleepingChild killed;
    SleepingChild early;  // started while the first client ran
    SleepingChild attacker;
    const auto idOf = [](const SleepingChild& child) { return child.Id(); };
    StartAs(killed, id);
    engine.Broadcast(Api::ProcessCreateNotification{idOf(early), 1});
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        WriteNative(L"C:\\Data\\" + Morvane::Platform::Text::Utf8ToWide(name), "before");
    }
    Kill(killed);

    // Nobody to tell: kept for the next client, in order.
    engine.Broadcast(Api::ProcessCreateNotification{idOf(attacker), 1});
    const Actor acting = Actor::Process(idOf(attacker));
    EXPECT_EQ(engine.WriteFile(acting, L"C:\\Data\\a.txt", 0, Bytes("ENCRYPTED")).notified, 0u);
    EXPECT_EQ(engine.WriteFile(acting, L"C:\\Data\\b.txt", 0, Bytes("ENCRYPTED")).notified, 0u);
    ASSERT_EQ(engine.Sessions().size(), 1u);
    EXPECT_EQ(engine.Sessions().front().queuedNotices, 4u) << "the start of early, told before, is told again";

    SleepingChild restarted;
    const SessionId next = MakeId(100);
    const ConnectionKey taker{static_cast<std::uint64_t>(restarted.Pid()), kConnectionId};
    notifier.Clear();
    ActAs(restarted);
    ASSERT_EQ(Create(next), 0u);
    ASSERT_EQ(Start(next), 0u);
    ASSERT_TRUE(engine.WaitForQueuedNotices(std::chrono::seconds(10)));
    // After the takeover, a change goes behind what was queued.
    EXPECT_EQ(engine.WriteFile(acting, L"C:\\Data\\c.txt", 0, Bytes("ENCRYPTED")).notified, 1u);

    // The processes that run first (the attacker's start once, in its place in the queue).
    EXPECT_EQ(Told(notifier, taker),
              (std::vector<std::string>{"create " + std::to_string(idOf(early)),
                                        "create " + std::to_string(idOf(attacker)), "write a.txt", "write b.txt",
                                        "write c.txt"}));
    const auto& queuedWrite = *notifier.Sent().at(2);
    EXPECT_EQ(Text(queuedWrite.As<Api::FileWriteNotification>().pastRange.data), "before")
        << "a queued notice carries the bytes it had";
    EXPECT_EQ(engine.Sessions().front().queuedNotices, 0u);
}

TEST_F(KeptSessionTest, AClientThatGoesAwayWhileItIsToldWhatHappenedLeavesTheWholeQueueToTheNext)
{
    using MinifilterTests::Told;
    SleepingChild killed;
    StartAs(killed, id);
    WriteNative(L"C:\\Data\\a.txt", "a");
    WriteNative(L"C:\\Data\\b.txt", "b");
    Kill(killed);
    EXPECT_EQ(engine.WriteFile(process, L"C:\\Data\\a.txt", 0, Bytes("X")).status, 0u);
    EXPECT_EQ(engine.WriteFile(process, L"C:\\Data\\b.txt", 0, Bytes("X")).status, 0u);

    // The second client is killed once it has had the first queued notice.
    SleepingChild second;
    const ConnectionKey secondConnection{static_cast<std::uint64_t>(second.Pid()), kConnectionId};
    ActAs(second);
    ASSERT_EQ(Create(MakeId(100)), 0u);
    notifier.SetReply([&](const Api::Notification&) -> std::optional<DriverReply> {
        notifier.Disconnect(secondConnection);
        engine.ConnectionEnded(secondConnection);
        return std::nullopt;
    });
    ASSERT_EQ(Start(MakeId(100)), 0u);
    ASSERT_TRUE(engine.WaitForQueuedNotices(std::chrono::seconds(10)));
    EXPECT_EQ(Told(notifier, secondConnection), (std::vector<std::string>{"write a.txt"}));
    second.End();
    notifier.SetReply({});
    ASSERT_EQ(engine.Sessions().size(), 1u);
    EXPECT_TRUE(engine.Sessions().front().kept);
    EXPECT_EQ(engine.Sessions().front().queuedNotices, 2u);

    SleepingChild third;
    const ConnectionKey thirdConnection{static_cast<std::uint64_t>(third.Pid()), kConnectionId};
    ActAs(third);
    ASSERT_EQ(Create(MakeId(200)), 0u);
    ASSERT_EQ(Start(MakeId(200)), 0u);
    ASSERT_TRUE(engine.WaitForQueuedNotices(std::chrono::seconds(10)));
    EXPECT_EQ(Told(notifier, thirdConnection), (std::vector<std::string>{"write a.txt", "write b.txt"}));
}

TEST_F(KeptSessionTest, WhatTheClientWasToldShortlyBeforeItDiedIsToldAgainToTheNextAheadOfWhatWasQueued)
{
    using MinifilterTests::Told;
    SleepingChild killed;
    SleepingChild attacker;
    const auto attackerId = attacker.Id();
    const Actor acting = Actor::Process(attackerId);
    StartAs(killed, id);
    WriteNative(L"C:\\Data\\a.txt", "a");
    WriteNative(L"C:\\Data\\b.txt", "b");
    engine.Broadcast(Api::ProcessCreateNotification{attackerId, 1});
    EXPECT_EQ(engine.WriteFile(acting, L"C:\\Data\\a.txt", 0, Bytes("X")).notified, 1u);
    Kill(killed);
    EXPECT_EQ(engine.WriteFile(acting, L"C:\\Data\\b.txt", 0, Bytes("X")).notified, 0u);
    attacker.End();  // ended before the takeover: its record says so

    SleepingChild restarted;
    const ConnectionKey taker = TakeOver(restarted, MakeId(100));
    // The attacker's start once, as the dead client heard it: the heuristics count both changes.
    EXPECT_EQ(Told(notifier, taker), (std::vector<std::string>{"create " + std::to_string(attackerId), "write a.txt",
                                                               "write b.txt"}));
    EXPECT_EQ(engine.Sessions().front().queuedNotices, 0u);
}

TEST_F(KeptSessionTest, AHandOverCountsOnlyOnceTakenAClientKilledAtAnyStepOfItLeavesEverythingToTheNext)
{
    using MinifilterTests::Told;
    // Two clients in a row take the session over and are killed: at their first notice (admitted,
    // told nothing), at the third (half told), or once told everything (0).
    const struct {
        const char* what;
        int killedAt[2];
    } cases[] = {
        {"admitted, then half told", {1, 3}},
        {"half told, then told everything", {3, 0}},
        {"told everything, then admitted", {0, 1}},
    };
    std::uint8_t nextId = 10;
    for (const auto& item : cases) {
        SleepingChild killed;
        SleepingChild attacker;
        const auto attackerId = attacker.Id();
        const Actor acting = Actor::Process(attackerId);
        StartAs(killed, MakeId(nextId++));
        for (const wchar_t* file : {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt", L"C:\\Data\\c.txt", L"C:\\Data\\d.txt"}) {
            WriteNative(file, "before");
        }
        engine.Broadcast(Api::ProcessCreateNotification{attackerId, 1});
        engine.WriteFile(acting, L"C:\\Data\\a.txt", 0, Bytes("X"));
        engine.WriteFile(acting, L"C:\\Data\\b.txt", 0, Bytes("X"));
        Kill(killed);
        engine.WriteFile(acting, L"C:\\Data\\c.txt", 0, Bytes("X"));
        engine.WriteFile(acting, L"C:\\Data\\d.txt", 0, Bytes("X"));
        const std::vector<std::string> everything{"create " + std::to_string(attackerId), "write a.txt", "write b.txt",
                                                  "write c.txt", "write d.txt"};

        for (const int killedAt : item.killedAt) {
            SleepingChild client;
            const ConnectionKey key{static_cast<std::uint64_t>(client.Pid()), kConnectionId};
            ActAs(client);
            int heard = 0;
            if (killedAt != 0) {
                notifier.SetReply([&, killedAt](const Api::Notification&) -> std::optional<DriverReply> {
                    if (++heard < killedAt) {
                        return DriverReply{0, 0, 1, 0};
                    }
                    notifier.Disconnect(key);
                    engine.ConnectionEnded(key);
                    return std::nullopt;
                });
            }
            const SessionId clientId = MakeId(nextId++);
            ASSERT_EQ(Create(clientId), 0u) << item.what;
            ASSERT_EQ(Start(clientId), 0u) << item.what;
            ASSERT_TRUE(engine.WaitForQueuedNotices(std::chrono::seconds(10))) << item.what;
            if (killedAt == 0) {
                EXPECT_EQ(Told(notifier, key), everything) << item.what;
                notifier.Disconnect(key);
                engine.ConnectionEnded(key);
            } else {
                EXPECT_EQ(Told(notifier, key).size(), static_cast<std::size_t>(killedAt)) << item.what;
            }
            notifier.SetReply({});
            client.End();
        }

        SleepingChild last;
        const ConnectionKey lastKey{static_cast<std::uint64_t>(last.Pid()), kConnectionId};
        ActAs(last);
        const SessionId lastId = MakeId(nextId++);
        ASSERT_EQ(Create(lastId), 0u) << item.what;
        ASSERT_EQ(Start(lastId), 0u) << item.what;
        ASSERT_TRUE(engine.WaitForQueuedNotices(std::chrono::seconds(10))) << item.what;
        EXPECT_EQ(Told(notifier, lastKey), everything) << item.what;
        EXPECT_FALSE(engine.Sessions().front().kept) << item.what;

        Request::SessionOnly only;
        only.SessionId = lastId;
        EXPECT_EQ(Send(Code::DeleteSession, only).status, 0u) << item.what;
        notifier.Clear();
    }
}

TEST_F(KeptSessionTest, AProcessThatEndedAfterItsNoticeWasQueuedIsDescribedAsEnded)
{
    SleepingChild killed;
    SleepingChild attacker;
    SleepingChild unrecorded;
    StartAs(killed, id);
    WriteNative(L"C:\\Data\\a.txt", "a");
    Kill(killed);
    const auto attackerId = attacker.Id();
    ASSERT_EQ(engine.WriteFile(Actor::Process(attackerId), L"C:\\Data\\a.txt", 0, Bytes("X")).status, 0u);
    const auto unrecordedId = unrecorded.Id();
    // The attacker, met by its pid, is told ended: queued for the next client after what it did.
    const std::size_t queuedBefore = engine.Sessions().front().queuedNotices;
    attacker.End();
    unrecorded.End();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engine.Sessions().front().queuedNotices == queuedBefore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    Request::IdOnly query;
    query.Id.Set(attackerId);
    const auto answer = Send(Code::GetProcessInformation, query, sizeof(Record::ProcessInformation));
    ASSERT_EQ(answer.status, 0u);
    auto record = std::make_unique<Record::ProcessInformation>();
    std::memcpy(record.get(), answer.output.data(), sizeof(*record));
    EXPECT_EQ(record->ProcessId.Get(), attackerId);
    EXPECT_EQ(record->Value5.Get() & 1u, 1u) << "marked as ended";
    std::u16string image(record->ImagePathLength.Get() / 2, u'\0');
    std::memcpy(image.data(), record->TextArea.bytes.data() + record->ImagePathOffset.Get(), image.size() * 2);
    EXPECT_TRUE(image.ends_with(u"\\sleep")) << Morvane::Platform::Text::Utf16ToUtf8(image);

    query.Id.Set(unrecordedId);
    EXPECT_EQ(Send(Code::GetProcessInformation, query, sizeof(Record::ProcessInformation)).status, 87u)
        << "an ended process no notice named";

    // The next client hears of the ended process before what it did, as of one that started.
    SleepingChild restarted;
    const ConnectionKey taker{static_cast<std::uint64_t>(restarted.Pid()), kConnectionId};
    ActAs(restarted);
    ASSERT_EQ(Create(MakeId(100)), 0u);
    ASSERT_EQ(Start(MakeId(100)), 0u);
    ASSERT_TRUE(engine.WaitForQueuedNotices(std::chrono::seconds(10)));
    EXPECT_EQ(MinifilterTests::Told(notifier, taker),
              (std::vector<std::string>{"create " + std::to_string(attackerId), "write a.txt",
                                        "end " + std::to_string(attackerId)}));
}

namespace {

// A child of the test that ends (SIGKILL) and is left uncollected until Collect: its pid stays
// its own, in state Z, as a stand-in's scenario process does until its watcher collects it.
class UncollectedChild {
public:
    UncollectedChild()
    {
        // posix_spawn returns once the child runs its program: its image is the sleep's.
        char sleep[] = "/bin/sleep";
        char seconds[] = "1000";
        char* arguments[] = {sleep, seconds, nullptr};
        if (::posix_spawn(&pid_, sleep, nullptr, nullptr, arguments, environ) != 0) {
            pid_ = 0;
        }
    }
    ~UncollectedChild()
    {
        End();
        Collect();
    }
    UncollectedChild(const UncollectedChild&) = delete;
    UncollectedChild& operator=(const UncollectedChild&) = delete;

    pid_t Pid() const { return pid_; }
    std::uint64_t Id() const { return RunningProcessId(static_cast<std::uint32_t>(pid_)).value_or(0); }
    // Ends it and waits until it has ended, without collecting it.
    bool End()
    {
        if (pid_ <= 0 || ended_) {
            return ended_;
        }
        ::kill(pid_, SIGKILL);
        siginfo_t info{};
        ended_ = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
        return ended_;
    }
    void Collect()
    {
        if (pid_ > 0 && ended_) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

private:
    pid_t pid_ = 0;
    bool ended_ = false;
};

// The process information the stand-in gives for the id.
struct Described {
    std::uint32_t status = 0;
    std::uint64_t processId = 0;
    bool ended = false;
    std::string image;
    std::uint32_t pid = 0;  // value 2
};

// What an answer to request 7 says.
Described DescribedBy(const Device::ControlAnswer& answer)
{
    Described described;
    described.status = answer.status;
    if (answer.status == 0 && answer.output.size() == sizeof(Record::ProcessInformation)) {
        auto record = std::make_unique<Record::ProcessInformation>();
        std::memcpy(record.get(), answer.output.data(), sizeof(*record));
        described.processId = record->ProcessId.Get();
        described.ended = (record->Value5.Get() & 1u) != 0;
        std::u16string image(record->ImagePathLength.Get() / 2, u'\0');
        std::memcpy(image.data(), record->TextArea.bytes.data() + record->ImagePathOffset.Get(), image.size() * 2);
        described.image = Morvane::Platform::Text::Utf16ToUtf8(image);
        described.pid = record->Value2.Get();
    }
    return described;
}

}  // namespace

// A process that has ended but that its parent has not collected yet still holds its pid: it is
// no other process. It keeps its id in the kept session's notices, in its description (marked as
// ended, with its image, although /proc no longer shows it) and in its files, before and after
// its parent collects it.
TEST_F(KeptSessionTest, AnEndedProcessNotYetCollectedKeepsItsIdItIsNoOtherProcess)
{
    SleepingChild killed;
    UncollectedChild attacker;
    ASSERT_GT(attacker.Pid(), 0);
    const std::uint64_t processId = attacker.Id();
    const std::string idText = std::to_string(processId);
    const Actor acting = Actor::Process(processId);
    StartAs(killed, id);
    WriteNative(L"C:\\Data\\a.txt", "before");
    Kill(killed);
    engine.Broadcast(Api::ProcessCreateNotification{processId, 1});
    ASSERT_EQ(engine.WriteFile(acting, L"C:\\Data\\a.txt", 0, Bytes("X")).status, 0u);
    ASSERT_TRUE(attacker.End());
    engine.Broadcast(Api::ProcessDeleteNotification{processId});

    const auto describe = [&] {
        Request::IdOnly query;
        query.Id.Set(processId);
        return DescribedBy(Send(Code::GetProcessInformation, query, sizeof(Record::ProcessInformation)));
    };
    const Described uncollected = describe();
    EXPECT_EQ(uncollected.status, 0u) << "described from what was kept of it, not refused (1359)";
    EXPECT_EQ(uncollected.processId, processId);
    EXPECT_TRUE(uncollected.ended);
    EXPECT_TRUE(uncollected.image.ends_with("\\sleep")) << uncollected.image;

    SleepingChild restarted;
    const ConnectionKey taker = TakeOver(restarted, MakeId(100));
    EXPECT_EQ(MinifilterTests::Told(notifier, taker),
              (std::vector<std::string>{"create " + idText, "write a.txt", "end " + idText}));

    attacker.Collect();
    const Described collected = describe();
    EXPECT_EQ(collected.status, 0u);
    EXPECT_EQ(collected.processId, processId);
    EXPECT_TRUE(collected.ended);
    ASSERT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, MakeId(100), processId), 0u);
    EXPECT_EQ(ReadNative(L"C:\\Data\\a.txt"), "before") << "its files are restored by its id";
}

// A new process on an ended process's pid is another process: another id, and nothing of the
// ended one (its changed files, what a restore wrote back, its record, its trust state, the
// threads injected into it). Each keeps its own, told to the client and to the next client alike.
TEST_F(KeptSessionTest, ANewProcessOnAnEndedProcesssPidHasAnotherIdAndNothingOfTheEndedOne)
{
    SleepingChild client;
    SleepingChild attacker;
    const std::uint64_t ended = attacker.Id();
    const auto pid = static_cast<std::uint32_t>(attacker.Pid());
    StartAs(client, id);
    for (const wchar_t* name : {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt", L"C:\\Data\\c.txt"}) {
        WriteNative(name, "before");
    }
    engine.Broadcast(Api::ProcessCreateNotification{ended, 1});
    ASSERT_EQ(engine.WriteFile(Actor::Process(ended), L"C:\\Data\\a.txt", 0, Bytes("X")).notified, 1u);
    // Restored once, then changed by the user: a restore asked again must leave that.
    ASSERT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, ended), 0u);
    WriteNative(L"C:\\Data\\a.txt", "edited by the user");
    ASSERT_EQ(engine.WriteFile(Actor::Process(ended), L"C:\\Data\\b.txt", 0, Bytes("X")).notified, 1u);
    Request::TrustStatus trust;
    trust.Id.Set(ended);
    trust.Status.Set(TrustStatus::kTrackedOnly);
    ASSERT_EQ(Send(Code::SetProcessTrustStatus, trust).status, 0u);
    engine.RecordRemoteThread(MadeUpPid(50), ended, pid, 0x4);
    engine.Broadcast(Api::ProcessDeleteNotification{ended});
    attacker.End();

    const ChildAtPid reuser(static_cast<pid_t>(pid));
    if (reuser.Pid() == 0) {
        GTEST_SKIP() << "pid " << pid << " could not be given to a new process: " << std::strerror(reuser.Error());
    }
    ASSERT_TRUE(reuser.WaitForProgram()) << "the process at pid " << pid << " did not run its program within 10 s";
    const std::uint64_t holder = RunningProcessId(pid).value_or(0);
    EXPECT_NE(holder, ended);
    EXPECT_EQ(PidOfProcessId(holder), pid);
    // Met first by its change: its start is told before it.
    ASSERT_EQ(engine.WriteFile(Actor::Process(holder), L"C:\\Data\\c.txt", 0, Bytes("Y")).notified, 1u);

    const auto expectEachHasItsOwn = [&](const ConnectionKey& key) {
        const std::string endedText = std::to_string(ended);
        const std::string holderText = std::to_string(holder);
        std::vector<std::string> told = MinifilterTests::Told(notifier, key);
        std::erase(told, "other");  // the restore's and the remote thread's notices
        EXPECT_EQ(told,
                  (std::vector<std::string>{"create " + endedText, "write a.txt", "write b.txt", "end " + endedText,
                                            "create " + holderText, "write c.txt"}));
        std::map<std::uint64_t, std::size_t> files;
        const auto sessions = engine.Sessions();
        for (const auto& [actor, records] : sessions.front().modifiedFiles) {
            files[actor.id] = records.size();
        }
        EXPECT_EQ(files, (std::map<std::uint64_t, std::size_t>{{ended, 2u}, {holder, 1u}}));
    };
    const ConnectionKey clientKey{static_cast<std::uint64_t>(client.Pid()), kConnectionId};
    expectEachHasItsOwn(clientKey);

    // Each is described as itself: the ended one from its kept record, the new one as it runs; an
    // id with the pid that neither has names no process.
    const auto describe = [&](std::uint64_t processId) {
        Request::IdOnly query;
        query.Id.Set(processId);
        return DescribedBy(Send(Code::GetProcessInformation, query, sizeof(Record::ProcessInformation)));
    };
    const Described endedRecord = describe(ended);
    EXPECT_EQ(endedRecord.processId, ended);
    EXPECT_EQ(endedRecord.pid, pid) << "its Windows id: the pid it had";
    EXPECT_TRUE(endedRecord.ended);
    EXPECT_TRUE(endedRecord.image.ends_with("\\sleep")) << endedRecord.image;
    const Described holderRecord = describe(holder);
    EXPECT_EQ(holderRecord.processId, holder);
    EXPECT_EQ(holderRecord.pid, pid);
    EXPECT_FALSE(holderRecord.ended);
    EXPECT_FALSE(holderRecord.image.ends_with("\\sleep")) << holderRecord.image;
    // Later than both: the holder may have started a tick after the ended one.
    const auto neither = std::max(StartTicksOfProcessId(ended), StartTicksOfProcessId(holder)) + 1;
    EXPECT_EQ(describe(ComposeProcessId(neither, pid)).status, 87u);

    // Trust states and injected threads stay with the ended process.
    EXPECT_EQ(engine.ProcessTrustStatus(ended), TrustStatus::kTrackedOnly);
    EXPECT_EQ(engine.ProcessTrustStatus(holder), TrustStatus::kNotTrusted);
    const auto injected = engine.InjectedThreads();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected.front().targetProcessId, ended);
    EXPECT_EQ(engine.OperationFlagsOf(Actor::Process(holder)) & OperationFlag::kInjectedCode, 0u);

    // The next client is told and restores each by its own id.
    Kill(client);
    SleepingChild restarted;
    const SessionId next = MakeId(100);
    const ConnectionKey taker = TakeOver(restarted, next);
    expectEachHasItsOwn(taker);
    ASSERT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, next, holder), 0u);
    EXPECT_EQ(ReadNative(L"C:\\Data\\c.txt"), "before");
    EXPECT_EQ(ReadNative(L"C:\\Data\\b.txt"), "Xefore") << "the ended process's change is not the new one's";
    ASSERT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, next, ended), 0u);
    EXPECT_EQ(ReadNative(L"C:\\Data\\a.txt"), "edited by the user") << "written back once already";
    EXPECT_EQ(ReadNative(L"C:\\Data\\b.txt"), "before");
}

// The driver tells a process's start before anything else of it: a running process it meets
// first by what the process does is told started then, with its parent, once. A made-up id, which
// names no running process, is told as it is given.
TEST_F(MinifilterTest, AProcessMetBeforeItsStartWasToldIsToldStartedFirst)
{
    StartedSessionWatching(u"*.txt");
    WriteNative(L"C:\\Data\\a.txt", "before");
    SleepingChild child;
    const Actor acting = Actor::Process(child.Id());
    ASSERT_EQ(engine.WriteFile(acting, L"C:\\Data\\a.txt", 0, Bytes("X")).notified, 1u);
    ASSERT_EQ(engine.WriteFile(acting, L"C:\\Data\\a.txt", 1, Bytes("Y")).notified, 1u);
    engine.AskFileAccess(child.Id(), L"C:\\Data\\a.txt", 0x2, 1);
    ASSERT_EQ(engine.WriteFile(process, L"C:\\Data\\a.txt", 2, Bytes("Z")).notified, 1u);
    const auto sent = notifier.Sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]->As<Api::ProcessCreateNotification>(),
              (Api::ProcessCreateNotification{child.Id(), RunningProcessId(static_cast<std::uint32_t>(::getpid())).value()}));
    EXPECT_EQ(sent[1]->As<Api::FileWriteNotification>().id, child.Id());
    EXPECT_EQ(sent[2]->As<Api::FileWriteNotification>().id, child.Id());
    EXPECT_EQ(sent[3]->As<Api::FileWriteNotification>().id, process.id) << "a made-up id: no start to tell";

    // A stack trace names its process by the pid (its field has 32 bits): the pid's holder is met.
    SleepingChild traced;
    notifier.Clear();
    Api::StackTraceInfoNotification trace;
    trace.processId = static_cast<std::uint32_t>(traced.Pid());
    trace.threadId = trace.processId;
    engine.Broadcast(trace);
    const auto traceSent = notifier.Sent();
    ASSERT_EQ(traceSent.size(), 2u);
    EXPECT_EQ(traceSent[0]->As<Api::ProcessCreateNotification>().processId, traced.Id());
    EXPECT_EQ(traceSent[1]->As<Api::StackTraceInfoNotification>().processId, trace.processId);
}

namespace MinifilterTests {

// Waits until the session has been told the end of the process; what it was told then.
std::vector<std::string> ToldUntilEndOf(const RecordingNotifier& notifier, const ConnectionKey& connection,
                                        std::uint64_t processId)
{
    const std::string end = "end " + std::to_string(processId);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> told = Told(notifier, connection);
    while (std::find(told.begin(), told.end(), end) == told.end() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        told = Told(notifier, connection);
    }
    return told;
}

// Under a descriptor shortage the caller makes: starts processes one after the other, each met by
// `meet` (a change, a thread created in it), ended and told ended before the next starts; the ids
// of the ended processes, as many as were met and told ended (a failure says which was not).
std::vector<std::uint64_t> MetAndEndedOneAfterAnother(const RecordingNotifier& notifier, const ConnectionKey& connection,
                                                      int count, const std::function<void(std::uint64_t)>& meet)
{
    std::vector<std::uint64_t> ended;
    for (int i = 0; i < count; ++i) {
        SleepingChild child;
        const std::uint64_t processId = child.Id();
        if (processId == 0) {
            ADD_FAILURE() << "process " << i << " could not be started or opened by the test";
            break;
        }
        try {
            meet(processId);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "process " << i << " could not be met: " << error.what();
            break;
        }
        child.End();
        const std::vector<std::string> told = ToldUntilEndOf(notifier, connection, processId);
        if (std::find(told.begin(), told.end(), "end " + std::to_string(processId)) == told.end()) {
            ADD_FAILURE() << "process " << i << " was not told ended";
            break;
        }
        ended.push_back(processId);
    }
    return ended;
}

}  // namespace MinifilterTests

// A process the driver met by its pid, which nothing of the stand-in started, is told ended soon
// after it ends, once, after its start: collected at once, or ended and left uncollected (a
// zombie has ended); and when its pid is taken by a new process at once, the new one is another
// process, with its own start and end.
TEST_F(MinifilterTest, AProcessMetByItsPidIsToldEndedOnceAfterItsStart)
{
    using MinifilterTests::Told;
    using MinifilterTests::ToldUntilEndOf;
    StartedSessionWatching(u"*.txt");
    WriteNative(L"C:\\Data\\a.txt", "before");
    const auto meet = [&](std::uint64_t processId) {
        ASSERT_EQ(engine.WriteFile(Actor::Process(processId), L"C:\\Data\\a.txt", 0, Bytes("X")).notified, 1u);
    };
    const auto count = [](const std::vector<std::string>& told, const std::string& line) {
        return std::count(told.begin(), told.end(), line);
    };
    // Its start, its change and its end, each once and in that order.
    const auto expectToldOnce = [&](std::uint64_t processId) {
        const std::string create = "create " + std::to_string(processId);
        const std::string end = "end " + std::to_string(processId);
        const std::vector<std::string> told = ToldUntilEndOf(notifier, connection, processId);
        EXPECT_EQ(count(told, create), 1) << create;
        EXPECT_EQ(count(told, end), 1) << end;
        const auto started = std::find(told.begin(), told.end(), create);
        EXPECT_LT(started, std::find(told.begin(), told.end(), end)) << "its end before its start";
        EXPECT_NE(std::find(started, told.end(), "write a.txt"), told.end());
    };

    SleepingChild collected;
    const std::uint64_t collectedId = collected.Id();
    meet(collectedId);
    collected.End();
    expectToldOnce(collectedId);

    UncollectedChild zombie;
    const std::uint64_t zombieId = zombie.Id();
    meet(zombieId);
    ASSERT_TRUE(zombie.End());
    expectToldOnce(zombieId);
    zombie.Collect();

    // Its pid taken as soon as it has been collected.
    UncollectedChild first;
    const std::uint64_t firstId = first.Id();
    const auto pid = static_cast<pid_t>(first.Pid());
    meet(firstId);
    ASSERT_TRUE(first.End());
    first.Collect();
    std::optional<ChildAtPid> holder(std::in_place, pid);
    if (holder->Pid() == 0) {
        GTEST_SKIP() << "pid " << pid << " could not be given to a new process: " << std::strerror(holder->Error());
    }
    ASSERT_TRUE(holder->WaitForProgram());
    const std::uint64_t holderId = RunningProcessId(static_cast<std::uint32_t>(pid)).value_or(0);
    ASSERT_NE(holderId, firstId);
    meet(holderId);
    expectToldOnce(firstId);
    holder.reset();
    expectToldOnce(holderId);
    // Nothing told twice since.
    const std::vector<std::string> told = Told(notifier, connection);
    for (const std::uint64_t processId : {collectedId, zombieId, firstId, holderId}) {
        EXPECT_EQ(count(told, "end " + std::to_string(processId)), 1) << processId;
    }
}

// Under a descriptor limit that leaves room for a few processes at a time, the stand-in meets
// process after process as the earlier ones end: the records it keeps of the ended ones (they
// are named by the session's notices) hold no descriptor, and still describe them as ended.
TEST_F(MinifilterTest, UnderALowDescriptorLimitProcessesAreStillMetAfterManyHaveEnded)
{
    StartedSessionWatching(u"*.txt");
    WriteNative(L"C:\\Data\\a.txt", "before");
    std::vector<std::uint64_t> ended;
    {
        Morvane::Testing::DescriptorShortage shortage(24);
        ended = MinifilterTests::MetAndEndedOneAfterAnother(notifier, connection, 60, [&](std::uint64_t processId) {
            EXPECT_EQ(engine.WriteFile(Actor::Process(processId), L"C:\\Data\\a.txt", 0, Bytes("X")).status, 0u);
        });
    }
    ASSERT_EQ(ended.size(), 60u);
    for (const std::uint64_t processId : ended) {
        Request::IdOnly query;
        query.Id.Set(processId);
        const auto answer = Send(Code::GetProcessInformation, query, sizeof(Record::ProcessInformation));
        ASSERT_EQ(answer.status, 0u) << processId;
        auto record = std::make_unique<Record::ProcessInformation>();
        std::memcpy(record.get(), answer.output.data(), sizeof(*record));
        EXPECT_EQ(record->ProcessId.Get(), processId);
        EXPECT_EQ(record->Value5.Get() & 1u, 1u) << "marked as ended";
    }
}

// The threads injected into processes that have ended hold no descriptor: under a descriptor limit
// that leaves room for a few processes at a time, threads are recorded in target after target as
// the earlier ones end, and a running target's threads are still read from it (a thread it does
// not have is not listed, as it would be were the target not pinned).
TEST_F(MinifilterTest, UnderALowDescriptorLimitThreadsAreStillRecordedInNewTargetsAfterManyHaveEnded)
{
    StartedSessionWatching(u"*.none");
    Morvane::Testing::DescriptorShortage shortage(24);
    const auto ended = MinifilterTests::MetAndEndedOneAfterAnother(notifier, connection, 60, [&](std::uint64_t processId) {
        engine.RecordRemoteThread(MadeUpPid(1), processId, PidOfProcessId(processId), 0x4);
    });
    ASSERT_EQ(ended.size(), 60u);
    SleepingChild running;
    const std::uint64_t target = running.Id();
    ASSERT_NE(target, 0u);
    engine.RecordRemoteThread(MadeUpPid(1), target, static_cast<std::uint32_t>(running.Pid()), 0x4);
    engine.RecordRemoteThread(MadeUpPid(1), target, 999999, 0x4);  // a thread the target does not have
    Request::SessionAndId count;
    count.SessionId = id;
    count.Id.Set(target);
    const auto answer = Send(Code::GetNumberOfProcessInjectedThreads, count, 4);
    ASSERT_EQ(answer.status, 0u);
    EXPECT_EQ(ReadU32(answer.output), 1u) << "the running target's threads were not read from it";
}

// Two threads that meet a new process at once: whichever meets it first, nothing of it reaches the
// session before its start. Each start is held back a while on its way, so that a write sent
// meanwhile from the other thread would overtake it.
TEST_F(MinifilterTest, TwoThreadsMeetingANewProcessAtOnceSendNothingOfItBeforeItsStart)
{
    using MinifilterTests::Told;
    StartedSessionWatching(u"*.txt");
    WriteNative(L"C:\\Data\\a.txt", "before");
    WriteNative(L"C:\\Data\\b.txt", "before");
    notifier.SetHoldBack([](const Api::Notification& notification) {
        if (std::holds_alternative<Api::ProcessCreateNotification>(notification)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (int round = 0; round < 20; ++round) {
        SleepingChild child;
        const Actor acting = Actor::Process(child.Id());
        notifier.Clear();
        std::latch ready(2);
        const auto write = [&](const wchar_t* path) {
            ready.arrive_and_wait();
            engine.WriteFile(acting, path, 0, Bytes("X"));
        };
        std::thread first(write, L"C:\\Data\\a.txt");
        std::thread second(write, L"C:\\Data\\b.txt");
        first.join();
        second.join();
        // The start first; the writes in either order.
        std::vector<std::string> told = Told(notifier, connection);
        if (!told.empty()) {
            std::sort(told.begin() + 1, told.end());
        }
        ASSERT_EQ(told, (std::vector<std::string>{"create " + std::to_string(acting.id), "write a.txt", "write b.txt"}))
            << "round " << round;
        // Told ended once the round is over, before the next round begins.
        child.End();
        MinifilterTests::ToldUntilEndOf(notifier, connection, acting.id);
    }
}

// Trust states and the threads injected into a process are kept by its id, so each process that
// ran would add one for as long as the stand-in runs: an ended process's are kept while a session
// may still ask about it, up to the bound of the retained records, the earliest ended forgotten
// first; a running process's are never forgotten.
// A process that ends while an act in its name is between its change and its notice is told
// ended after that notice, as a kernel driver tells an act before the act returns to the
// process: whether the stand-in's watcher tells the end of a process it met by its pid, or a
// scenario tells the end of one of its own processes from its watcher's thread. The change's
// notice is held back until the end has been told (or, as it should be, until a second has
// passed without it).
TEST_F(MinifilterTest, AnEndThatComesWhileAnActIsInFlightIsToldAfterTheActsNotice)
{
    using MinifilterTests::Told;
    using MinifilterTests::ToldUntilEndOf;
    StartedSessionWatching(u"*.txt");
    WriteNative(L"C:\\Data\\a.txt", "before");
    Scenario::EngineScenarioDriver scenario(engine);
    for (const bool scenarioProcess : {false, true}) {
        SCOPED_TRACE(scenarioProcess ? "a scenario's process" : "a process met by its pid");
        SleepingChild child;
        const std::uint64_t id = child.Id();
        const std::string end = "end " + std::to_string(id);
        if (scenarioProcess) {
            // Started by the scenario, so its watcher, not the stand-in's, tells its end.
            scenario.Notify(Api::ProcessCreateNotification{id, RunningProcessId(static_cast<std::uint32_t>(::getpid())).value()});
        }
        notifier.Clear();
        std::thread teller;
        notifier.SetHoldBack([&](const Api::Notification& notification) {
            if (!std::holds_alternative<Api::FileWriteNotification>(notification)) {
                return;
            }
            if (scenarioProcess) {
                teller = std::thread([&] { scenario.Notify(Api::ProcessDeleteNotification{id}); });
            } else {
                child.End();
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (std::chrono::steady_clock::now() < deadline) {
                const std::vector<std::string> told = Told(notifier, connection);
                if (std::find(told.begin(), told.end(), end) != told.end()) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const std::vector<std::byte> cipher = Bytes("X");
        FileActivity write;
        write.kind = FileActivity::Kind::Write;
        write.path = L"C:\\Data\\a.txt";
        write.data = cipher;
        if (scenarioProcess) {
            scenario.PlayFile({0, id, PidOfProcessId(id), "attacker"}, write);
        } else {
            engine.WriteFile(Actor::Process(id), write.path, 0, write.data);
        }
        notifier.SetHoldBack({});
        const std::vector<std::string> told = ToldUntilEndOf(notifier, connection, id);
        if (teller.joinable()) {
            teller.join();
        }
        const auto changed = std::find(told.begin(), told.end(), "write a.txt");
        ASSERT_NE(changed, told.end()) << testing::PrintToString(told);
        EXPECT_NE(std::find(changed, told.end(), end), told.end()) << testing::PrintToString(told);
    }
}

TEST_F(MinifilterTest, TrustStatesAndInjectedThreadsOfEndedProcessesAreForgottenBeyondABoundNeverThoseOfARunningOne)
{
    struct Table {
        const char* name;
        std::function<void(std::uint64_t processId)> keep;
        std::function<std::set<std::uint64_t>()> kept;
    };
    const Table tables[] = {
        {"trust states",
         [&](std::uint64_t processId) {
             Request::TrustStatus trust;
             trust.Id.Set(processId);
             trust.Status.Set(TrustStatus::kTrackedOnly);
             ASSERT_EQ(Send(Code::SetProcessTrustStatus, trust).status, 0u);
         },
         [&] {
             std::set<std::uint64_t> ids;
             for (const auto& [processId, status] : engine.Trust().processes) {
                 ids.insert(processId);
             }
             return ids;
         }},
        {"injected threads",
         [&](std::uint64_t processId) { engine.RecordRemoteThread(MadeUpPid(1), processId, 77, 0x4); },
         [&] {
             std::set<std::uint64_t> ids;
             for (const InjectedThreadRecord& thread : engine.InjectedThreads()) {
                 ids.insert(thread.targetProcessId);
             }
             return ids;
         }},
    };
    const std::uint64_t self = RunningProcessId(static_cast<std::uint32_t>(::getpid())).value();
    for (const Table& table : tables) {
        SleepingChild child;
        const std::uint64_t endedFirst = child.Id();
        table.keep(self);
        table.keep(endedFirst);
        child.End();
        // Made-up ids name no running process: ended ones, as far as the stand-in can tell.
        const std::uint32_t ended = 3 * kMaxRetainedProcesses;
        for (std::uint32_t n = 0; n < ended; ++n) {
            table.keep(MadeUpPid(100 + n));
        }
        const std::set<std::uint64_t> kept = table.kept();
        EXPECT_EQ(kept.size(), kMaxRetainedProcesses + 1) << table.name;
        EXPECT_TRUE(kept.contains(self)) << table.name << ": a running process's are kept";
        EXPECT_FALSE(kept.contains(endedFirst)) << table.name << ": the earliest ended are forgotten";
        EXPECT_FALSE(kept.contains(MadeUpPid(100 + ended - kMaxRetainedProcesses - 1))) << table.name;
        EXPECT_TRUE(kept.contains(MadeUpPid(100 + ended - kMaxRetainedProcesses))) << table.name << ": the latest are kept";
    }
}

TEST_F(KeptSessionTest, SessionsThatNoClientWillUseEnd)
{
    const auto later = [](std::chrono::minutes minutes) { return std::chrono::steady_clock::now() + minutes; };
    const auto lifetime = std::chrono::minutes(10);

    // Kept: it ends, snapshots and all, once its lifetime has passed.
    SleepingChild killed;
    StartAs(killed, id);
    WriteNative(L"C:\\Data\\a.txt", "a");
    ASSERT_EQ(engine.WriteFile(process, L"C:\\Data\\a.txt", 0, Bytes("X")).status, 0u);
    const std::filesystem::path folder = Native(engine.Sessions().front().snapshotFolder);
    ASSERT_TRUE(std::filesystem::exists(folder));
    Kill(killed);
    EXPECT_TRUE(engine.EndAbandonedSessions(later(std::chrono::minutes(9)), lifetime).empty());
    const auto ended = engine.EndAbandonedSessions(later(std::chrono::minutes(11)), lifetime);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.front().id, id);
    EXPECT_NE(ended.front().reason.find("no client took it over within 600 s"), std::string::npos)
        << ended.front().reason;
    EXPECT_TRUE(engine.Sessions().empty());
    EXPECT_FALSE(std::filesystem::exists(folder));

    // Created or stopped by a client that has ended: gone at once; a running client's stays.
    SleepingChild created;
    SleepingChild stopped;
    SleepingChild running;
    ActAs(created);
    ASSERT_EQ(Create(MakeId(10)), 0u);
    StartAs(stopped, MakeId(20));
    Request::SessionOnly only;
    only.SessionId = MakeId(20);
    ASSERT_EQ(Send(Code::StopSession, only).status, 0u);
    StartAs(running, MakeId(30));
    created.End();
    stopped.End();
    std::vector<SessionId> endedIds;
    for (const auto& each : engine.EndAbandonedSessions(std::chrono::steady_clock::now(), lifetime)) {
        endedIds.push_back(each.id);
        EXPECT_EQ(each.reason, "its client has ended");
    }
    EXPECT_EQ(endedIds, (std::vector<SessionId>{MakeId(10), MakeId(20)}));
    ASSERT_EQ(engine.Sessions().size(), 1u);
    EXPECT_EQ(engine.Sessions().front().id, MakeId(30));
}

TEST_F(MinifilterTest, SnapshotsAreKeptOutsideTheDrivesWhereOnlyTheStandInReaches)
{
    StartedSessionWatching(u"*.txt");
    WriteNative(L"C:\\Data\\a.txt", "before");
    ASSERT_EQ(engine.WriteFile(process, L"C:\\Data\\a.txt", 0, Bytes("X")).status, 0u);
    const SessionView session = engine.Sessions().front();
    ASSERT_EQ(session.modifiedFiles.size(), 1u);
    const std::filesystem::path copy = session.modifiedFiles.front().second.front().before.copy;
    const std::filesystem::path store = root.Path() / "driver_sim" / "snapshots";
    EXPECT_EQ(copy.parent_path().parent_path(), store);
    EXPECT_EQ(Native(session.snapshotFolder), copy.parent_path());
    for (const auto& folder : {store.parent_path(), store, copy.parent_path()}) {
        EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << folder;
    }
}

TEST_F(MinifilterTest, ASessionThatStartsHearsOfTheProcessesThatAlreadyRun)
{
    SleepingChild running;
    SleepingChild endedUnreported;
    SleepingChild endedReported;
    for (const SleepingChild* child : {&running, &endedUnreported, &endedReported}) {
        EXPECT_EQ(engine.Broadcast(Api::ProcessCreateNotification{child->Id(), 1}), 0u)
            << "no session hears it yet";
    }
    endedUnreported.End();
    engine.Broadcast(Api::ProcessDeleteNotification{endedReported.Id()});
    endedReported.End();

    StartedSessionWatching(u"*.txt");
    const auto sent = notifier.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->connection, connection);
    EXPECT_EQ(sent[0]->As<Api::ProcessCreateNotification>(),
              (Api::ProcessCreateNotification{running.Id(), 1}));
}

TEST_F(KeptSessionTest, AProcessThatFloodsTheQueuePushesOutOnlyItsOwnNoticesAndStillHasItsFilesRestored)
{
    using MinifilterTests::Told;
    SleepingChild killed;
    SleepingChild noise;
    SleepingChild attacker;
    const auto noiseId = noise.Id();
    const auto attackerId = attacker.Id();
    StartAs(killed, id);
    WriteNative(L"C:\\Data\\noise.txt", "noise before");
    WriteNative(L"C:\\Data\\a.txt", "a before");
    WriteNative(L"C:\\Data\\b.txt", "b before");
    Kill(killed);

    // The noise's start, its first notices, its change of a file, more notices than the queue
    // holds, then the attack: the change is the noise's oldest notice that may go.
    engine.Broadcast(Api::ProcessCreateNotification{noiseId, 1});
    Api::FileReadNotification read;
    read.id = noiseId;
    for (std::size_t i = 0; i < kFirstQueuedNoticesKept; ++i) {
        engine.Broadcast(read);
    }
    ASSERT_EQ(engine.WriteFile(Actor::Process(noiseId), L"C:\\Data\\noise.txt", 0, Bytes("NOISE")).status, 0u);
    for (std::size_t i = kFirstQueuedNoticesKept; i < kMaxQueuedNotices + 100; ++i) {
        engine.Broadcast(read);
    }
    engine.Broadcast(Api::ProcessCreateNotification{attackerId, 1});
    ASSERT_EQ(engine.WriteFile(Actor::Process(attackerId), L"C:\\Data\\a.txt", 0, Bytes("ENCRYPTED")).status, 0u);
    ASSERT_EQ(engine.WriteFile(Actor::Process(attackerId), L"C:\\Data\\b.txt", 0, Bytes("ENCRYPTED")).status, 0u);

    const auto dropped = engine.DroppedNotices();
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped.at(id).total, 105u);
    EXPECT_EQ(dropped.at(id).byOwner, (std::map<std::optional<Actor>, std::uint64_t>{{Actor::Process(noiseId), 105}}));

    SleepingChild restarted;
    const SessionId next = MakeId(100);
    const ConnectionKey taker{static_cast<std::uint64_t>(restarted.Pid()), kConnectionId};
    notifier.Clear();
    ActAs(restarted);
    ASSERT_EQ(Create(next), 0u);
    ASSERT_EQ(Start(next), 0u);
    ASSERT_TRUE(engine.WaitForQueuedNotices(std::chrono::seconds(30)));
    const std::vector<std::string> told = Told(notifier, taker);
    ASSERT_GE(told.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(told.end() - 3, told.end()),
              (std::vector<std::string>{"create " + std::to_string(attackerId), "write a.txt", "write b.txt"}));
    EXPECT_EQ(engine.DroppedNotices().at(next).total, 105u) << "still known once the queue was delivered";

    // The noise's dropped change is in the session's record all the same.
    EXPECT_EQ(std::count(told.begin(), told.end(), "write noise.txt"), 0);
    EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, next, noiseId), 0u);
    EXPECT_EQ(ReadNative(L"C:\\Data\\noise.txt"), "noise before");
    EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, next, attackerId), 0u);
    EXPECT_EQ(ReadNative(L"C:\\Data\\a.txt"), "a before");

    // Kept again: a new time without a client starts with nothing dropped.
    ConnectionKey ended = taker;
    engine.ConnectionEnded(ended);
    EXPECT_TRUE(engine.DroppedNotices().empty());
}

TEST_F(KeptSessionTest, WhatAHandOverDropsCountsWithTheRestAndTheCountIsSaidToGrowUntilItEnds)
{
    SleepingChild killed;
    SleepingChild noise;
    StartAs(killed, id);
    Kill(killed);
    engine.Broadcast(Api::ProcessCreateNotification{noise.Id(), 1});
    Api::FileReadNotification read;
    read.id = noise.Id();
    for (std::size_t i = 0; i < kMaxQueuedNotices + 10; ++i) {
        engine.Broadcast(read);
    }

    // The noise goes on while the next client is told what was kept: the queue drops 5 more.
    SleepingChild restarted;
    ActAs(restarted);
    const SessionId next = MakeId(100);
    ASSERT_EQ(Create(next), 0u);
    std::optional<SessionNoticeDrops> during;
    notifier.SetReply([&](const Api::Notification&) -> std::optional<DriverReply> {
        if (!during) {
            during = engine.DroppedNotices().at(next);
            for (int i = 0; i < 5; ++i) {
                engine.Broadcast(read);
            }
        }
        return DriverReply{0, 0, 1, 0};
    });
    ASSERT_EQ(Start(next), 0u);
    ASSERT_TRUE(engine.WaitForQueuedNotices(std::chrono::seconds(30)));
    notifier.SetReply({});
    ASSERT_TRUE(during);
    EXPECT_TRUE(during->handingOver);
    EXPECT_EQ(during->total, 11u);
    const SessionNoticeDrops after = engine.DroppedNotices().at(next);
    EXPECT_FALSE(after.handingOver);
    EXPECT_EQ(after.total, 16u);
}

TEST_F(KeptSessionTest, AStepReportSaysTheNoticeWasQueuedForTheKeptSessionNotThatNoSessionWatches)
{
    SleepingChild killed;
    StartAs(killed, id);
    WriteNative(L"C:\\Data\\a.txt", "a before");
    Kill(killed);
    Scenario::EngineScenarioDriver driver(engine);
    FileActivity write;
    write.kind = FileActivity::Kind::Write;
    write.path = L"C:\\Data\\a.txt";
    const std::vector<std::byte> data = Bytes("ENCRYPTED");
    write.data = data;
    const std::string session = Morvane::Platform::Text::WideToUtf8(SessionIdText(id));

    const Scenario::DriverOutcome changed = driver.PlayFile({0, process.id, PidOfProcessId(process.id), "attacker"}, write);
    EXPECT_EQ(changed.status, 0u);
    EXPECT_EQ(Scenario::DescribeAnswers(changed, "no session watches the file"),
              "; queued for session " + session + ", which waits for its client");
    const Scenario::DriverOutcome told = driver.Notify(Api::ProcessDeleteNotification{process.id});
    EXPECT_EQ(Scenario::DescribeAnswers(told, "no session to tell"),
              "; queued for session " + session + ", which waits for its client");
}

// A store of four copies, and a change of the named file by the actor from "original" to
// "CHANGED".
class StoreAtItsLimitsTest : public MinifilterTest {
protected:
    void SetUp() override { StartedSessionWatching(u"C:\\Data\\*", 0, 0, 4); }

    // A table's case after the first plays on a store of its own: the session with the seed's id.
    void StartSessionOfItsOwn(std::uint8_t seed)
    {
        id = MakeId(seed);
        StartedSessionWatching(u"C:\\Data\\*", 0, 0, 4);
    }
    // Ends the case's session with its store.
    void DeleteTheSession()
    {
        Request::SessionOnly only;
        only.SessionId = id;
        EXPECT_EQ(Send(Code::DeleteSession, only).status, 0u);
    }

    std::uint32_t Change(const Actor& actor, const std::wstring& name)
    {
        WriteNative(L"C:\\Data\\" + name, "original");
        return engine.WriteFile(actor, L"C:\\Data\\" + name, 0, Bytes("CHANGED")).status;
    }
};

// The copies of a process the service asked about (it lists a process's files when it detects
// it, before it holds or ends it) stay while the store makes room for other changes, after the
// process has ended too, by the service's hand or by another process's, until its restore has
// run; from then on they go first again, as any ended process's.
TEST_F(StoreAtItsLimitsTest, AProcessTheServiceAskedAboutKeepsItsCopiesAfterItsEndUntilItsRestoreHasRun)
{
    using MinifilterTests::ToldUntilEndOf;
    struct Case {
        const char* name;
        bool killedWhileHeld;
    };
    const Case cases[] = {{"ended by the service", false}, {"killed by another process while held", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            StartSessionOfItsOwn(140);
        }
        SleepingChild child;
        const Actor attacker = Actor::Process(c.killedWhileHeld ? child.Id() : MadeUpPid(801));
        const Actor other = Actor::Process(MadeUpPid(802));
        ASSERT_NE(attacker.id, 0u);
        for (const wchar_t* name : {L"doc1", L"doc2", L"doc3"}) {
            ASSERT_EQ(Change(attacker, name), 0u);
        }
        EXPECT_EQ(ForProcess(Code::GetNumberOfModifiedFilesByProcess, id, attacker.id), 0u);
        if (c.killedWhileHeld) {
            ASSERT_EQ(::kill(child.Pid(), SIGSTOP), 0);
            child.End();
            const std::vector<std::string> told = ToldUntilEndOf(notifier, connection, attacker.id);
            ASSERT_NE(std::find(told.begin(), told.end(), "end " + std::to_string(attacker.id)), told.end());
        } else {
            engine.Broadcast(Api::ProcessDeleteNotification{attacker.id});
        }
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(Change(other, L"temp" + std::to_wstring(i)), 0u) << i;
        }
        const auto drops = engine.TakeSnapshotDrops();
        ASSERT_TRUE(drops.contains(id));
        EXPECT_EQ(drops.at(id).ofEnded, 0u);
        EXPECT_EQ(drops.at(id).ofRunning, 9u) << "the other process's own earlier copies";

        notifier.Clear();
        EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, attacker.id), 0u);
        EXPECT_EQ(RestoreResults(notifier), (std::vector<std::uint32_t>{0, 0, 0}));
        for (const wchar_t* name : {L"doc1", L"doc2", L"doc3"}) {
            EXPECT_EQ(ReadNative(std::wstring(L"C:\\Data\\") + name), "original");
        }
        EXPECT_EQ(Change(other, L"after"), 0u);
        const auto after = engine.TakeSnapshotDrops();
        ASSERT_TRUE(after.contains(id));
        EXPECT_EQ(after.at(id).ofEnded, 1u) << "its restore has run: its copies go first again";
        DeleteTheSession();
    }
}

// When every copy is kept for a restore, a change is made without one: the copies stay, the
// change is told, and its own restore tells it as not restored. A clean-up of the process's
// records lets its copies go.
TEST_F(StoreAtItsLimitsTest, WhenEveryCopyIsKeptForARestoreAChangeIsMadeWithoutOne)
{
    const Actor attacker = Actor::Process(MadeUpPid(811));
    const Actor other = Actor::Process(MadeUpPid(812));
    for (const wchar_t* name : {L"doc1", L"doc2", L"doc3", L"doc4"}) {
        ASSERT_EQ(Change(attacker, name), 0u);
    }
    ASSERT_EQ(List(id, attacker, 0, 4, 4 + 4 * sizeof(Record::ModifiedFile)).status, 0u);
    engine.Broadcast(Api::ProcessDeleteNotification{attacker.id});
    notifier.Clear();
    const ActivityResult made = engine.WriteFile(other, L"C:\\Data\\doc1", 0, Bytes("OTHER"));
    EXPECT_EQ(made.status, 0u);
    EXPECT_EQ(made.notified, 1u);
    EXPECT_EQ(engine.TakeSnapshotDrops().at(id).noRoom, 1u);
    EXPECT_EQ(Information(id).SnapshotCount.Get(), 4u);
    notifier.Clear();
    EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, other.id), 2u);
    EXPECT_EQ(RestoreResults(notifier), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(ReadNative(L"C:\\Data\\doc1"), "OTHEREDl");

    EXPECT_EQ(ForProcess(Code::CleanupSnapshotsByProcess, id, attacker.id), 0u);
    EXPECT_EQ(Information(id).SnapshotCount.Get(), 0u);
    EXPECT_EQ(Change(other, L"later"), 0u);
    EXPECT_EQ(Information(id).SnapshotCount.Get(), 1u);
}

// A change the stand-in records for a process after its end was told (an act that began after
// it) is the ended process's: its copy goes with the ended ones', before a running process's.
TEST_F(StoreAtItsLimitsTest, AChangeRecordedAfterAProcesssEndWasToldCountsWithTheEndedProcesses)
{
    const Actor late = Actor::Process(MadeUpPid(821));
    const Actor running = Actor::Process(MadeUpPid(822));
    engine.Broadcast(Api::ProcessDeleteNotification{late.id});
    ASSERT_EQ(Change(late, L"late"), 0u);
    for (const wchar_t* name : {L"a", L"b", L"c", L"d"}) {
        ASSERT_EQ(Change(running, name), 0u);
    }
    const auto drops = engine.TakeSnapshotDrops();
    ASSERT_TRUE(drops.contains(id));
    EXPECT_EQ(drops.at(id).ofEnded, 1u);
    EXPECT_EQ(drops.at(id).ofRunning, 0u);
    notifier.Clear();
    EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, running.id), 0u);
    EXPECT_EQ(RestoreResults(notifier), (std::vector<std::uint32_t>{0, 0, 0, 0}));
}

// What a process the service listed changes afterwards is not kept for its restore: its later
// copies go as any running process's until the service lists its files again, and its earlier
// copies stay. Its later changes never fill the store with copies that may not go.
TEST_F(StoreAtItsLimitsTest, OnlyWhatAProcessChangedUpToItsLastListingIsKeptForItsRestore)
{
    struct Case {
        const char* name;
        bool listedAgain;
        std::uint64_t othersWithoutACopy;
    };
    const Case cases[] = {{"its later changes are not kept", false, 0},
                          {"listed again: they are kept too", true, 10}};
    std::uint32_t pid = 830;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            StartSessionOfItsOwn(141);
        }
        const Actor found = Actor::Process(MadeUpPid(++pid));
        const Actor other = Actor::Process(MadeUpPid(++pid));
        ASSERT_EQ(Change(found, L"doc1"), 0u);
        ASSERT_EQ(Change(found, L"doc2"), 0u);
        ASSERT_EQ(ForProcess(Code::GetNumberOfModifiedFilesByProcess, id, found.id), 0u);
        ASSERT_EQ(Change(found, L"doc3"), 0u);
        ASSERT_EQ(Change(found, L"doc4"), 0u);
        if (c.listedAgain) {
            ASSERT_EQ(List(id, found, 0, 4, 4 + 4 * sizeof(Record::ModifiedFile)).status, 0u);
        }
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(Change(other, L"temp" + std::to_wstring(i)), 0u) << i;
        }
        const auto drops = engine.TakeSnapshotDrops();
        ASSERT_TRUE(drops.contains(id));
        EXPECT_EQ(drops.at(id).noRoom, c.othersWithoutACopy);

        notifier.Clear();
        ForProcess(Code::RestoreFilesModifiedByProcess, id, found.id);
        const std::vector<std::uint32_t> restored = RestoreResults(notifier);
        ASSERT_EQ(restored.size(), 4u);
        EXPECT_EQ(restored[0], 0u);
        EXPECT_EQ(restored[1], 0u);
        EXPECT_EQ(restored[2], c.listedAgain ? 0u : 2u) << "its oldest later copy went first";
        EXPECT_EQ(ReadNative(L"C:\\Data\\doc2"), "original");
        DeleteTheSession();
    }
}

// A restore that could not write a file back keeps that file's copy for the next one, however
// many changes other programs make meanwhile; the copies of the files it wrote back go first
// again, as an ended process's.
TEST_F(StoreAtItsLimitsTest, AFileARestoreCouldNotWriteBackIsKeptForTheNextRestore)
{
    const Actor attacker = Actor::Process(MadeUpPid(851));
    const Actor other = Actor::Process(MadeUpPid(852));
    for (const wchar_t* name : {L"doc1", L"doc2", L"doc3"}) {
        ASSERT_EQ(Change(attacker, name), 0u);
    }
    ASSERT_EQ(ForProcess(Code::GetNumberOfModifiedFilesByProcess, id, attacker.id), 0u);
    engine.Broadcast(Api::ProcessDeleteNotification{attacker.id});
    // A folder where doc2 was: its copy cannot be renamed over it.
    std::filesystem::remove(Native(L"C:\\Data\\doc2"));
    std::filesystem::create_directory(Native(L"C:\\Data\\doc2"));
    notifier.Clear();
    EXPECT_NE(ForProcess(Code::RestoreFilesModifiedByProcess, id, attacker.id), 0u);
    const std::vector<std::uint32_t> first = RestoreResults(notifier);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], 0u);
    EXPECT_NE(first[1], 0u);
    EXPECT_EQ(first[2], 0u);
    std::filesystem::remove(Native(L"C:\\Data\\doc2"));

    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Change(other, L"temp" + std::to_wstring(i)), 0u) << i;
    }
    const auto drops = engine.TakeSnapshotDrops();
    ASSERT_TRUE(drops.contains(id));
    EXPECT_EQ(drops.at(id).ofEnded, 2u) << "the copies of the two files written back";
    EXPECT_EQ(drops.at(id).noRoom, 0u);

    notifier.Clear();
    EXPECT_EQ(ForProcess(Code::RestoreFilesModifiedByProcess, id, attacker.id), 0u);
    EXPECT_EQ(RestoreResults(notifier), (std::vector<std::uint32_t>{0, 0, 0}));
    for (const wchar_t* name : {L"doc1", L"doc2", L"doc3"}) {
        EXPECT_EQ(ReadNative(std::wstring(L"C:\\Data\\") + name), "original") << name;
    }
}
