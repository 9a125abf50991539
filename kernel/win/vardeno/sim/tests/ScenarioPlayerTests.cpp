/*
 * Plays scenario lines end to end: a ScenarioPlayer acts on real files below a temporary machine
 * root and on real child processes, and the Minifilter engine reports through ObservedNotifier to
 * a RecordingNotifier, whose list the tests compare with the disk. The ScenarioPlay fixture starts
 * one session and wires these objects. Its Play makes a new player on each call, so one call is
 * one replay, while processes live on in the shared world. Signals and a ptrace tracer bring
 * processes into stopped, held or ended states, and waiting steps hand over their turn through a
 * timed mutex.
 */
#include "platform/process/DriverProcessId.h"
#include "kernel/win/vardeno/sim/OperationFlags.h"
#include "kernel/win/vardeno/sim/scenario/ContentCipher.h"
#include "kernel/win/vardeno/sim/scenario/EngineScenarioDriver.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioParser.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioPlayer.h"

#include "RecordingNotifier.h"
#include "common/testing/ChildAtPid.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/DescriptorShortage.h"
#include "common/testing/FileText.h"
#include "common/testing/ScopedMachineRoot.h"
#include "contracts/vardeno/RequestBlocks.h"
#include "platform/process/ProcessHandle.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <fstream>
#include <set>
#include <sstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <thread>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Morvane::Platform::DriverSim;
using namespace Morvane::Platform::DriverSim::Scenario;
using Morvane::Platform::ComposeProcessId;
using Morvane::Platform::PidOfProcessId;
using Morvane::Platform::RunningProcessId;
using Morvane::Platform::StartTicksOfProcessId;
using Morvane::Platform::DriverSim::Testing::RecordingNotifier;
namespace Api = Morvane::Kernel::Vardeno::Driver::Api;
namespace Dll = Morvane::Kernel::Vardeno::Dll;
namespace Request = Dll::Request;
using Code = Dll::RequestCode;

namespace {

// Takes the length from the view, so zero bytes inside the text are kept.
std::vector<std::byte> Bytes(std::string_view text)
{
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return {begin, begin + text.size()};
}

// The counterpart of Bytes: the length is passed on explicitly, so a zero byte does not cut the
// text short and gtest can compare and print it.
std::string Text(std::span<const std::byte> bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

using Morvane::Testing::ReadFileText;

// The recording port, with each notification handed to the step being played, as the stand-in's
// own notifier hands it.
class ObservedNotifier final : public SessionNotifierInterface {
public:
    explicit ObservedNotifier(RecordingNotifier& inner) : inner_(inner) {}

    bool IsConnected(const ConnectionKey& connection) const override { return inner_.IsConnected(connection); }
    std::optional<DriverReply> Notify(const ConnectionKey& connection, const Api::Notification& notification) override
    {
        // The recorder is asked first, because the step's report tells the reply along with the
        // notification. An empty optional is told as "no reply" and returned unchanged, so the
        // engine sees exactly what the recorder answered.
        auto reply = inner_.Notify(connection, notification);
        EngineScenarioDriver::Observe(connection, notification, reply ? "replied" : "no reply", reply);
        return reply;
    }

private:
    // Only a reference, so the recorder must outlive this object; the fixture declares it earlier
    // for that reason.
    RecordingNotifier& inner_;
};

// The engine's driver, telling when a player has looked at a process and found it held: from
// then on its step waits on the hold.
class HoldWatchingDriver final : public ScenarioDriverInterface {
public:
    explicit HoldWatchingDriver(ScenarioDriverInterface& inner) : inner_(inner) {}

    DriverOutcome PlayFile(const ActorIdentity& actor, const FileActivity& activity) override
    {
        return inner_.PlayFile(actor, activity);
    }
    DriverOutcome PlayFolder(const ActorIdentity& actor, const FolderActivity& activity) override
    {
        return inner_.PlayFolder(actor, activity);
    }
    DriverOutcome Notify(const Api::Notification& notification) override { return inner_.Notify(notification); }
    void DeclareConnection(const ConnectionRecord& connection) override { inner_.DeclareConnection(connection); }
    DriverOutcome RestoreFiles(std::uint64_t processId) override { return inner_.RestoreFiles(processId); }
    DriverOutcome CleanupSnapshots(std::uint64_t processId) override { return inner_.CleanupSnapshots(processId); }
    bool HoldsInjectedThreadOf(std::uint64_t processId) const override
    {
        // The inner driver is asked before the mutex is taken, so a slow or blocking look at the
        // process never holds up AwaitHeldSeen. The method is const because the interface says so,
        // which is why the mutex, the condition and the flag are mutable.
        const bool held = inner_.HoldsInjectedThreadOf(processId);
        if (held) {
            std::lock_guard lock(mutex_);
            heldSeen_ = true;
            seen_.notify_all();
        }
        return held;
    }

    // Whether a player found a process held within the time.
    bool AwaitHeldSeen(std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        // The predicate is checked before waiting, so a hold seen before this call counts as well.
        // The flag is never set back, so after the first hold in a test this returns true at once.
        return seen_.wait_for(lock, limit, [this] { return heldSeen_; });
    }

private:
    ScenarioDriverInterface& inner_;
    mutable std::mutex mutex_;
    mutable std::condition_variable seen_;
    mutable bool heldSeen_ = false;
};

// A step played on a thread of its own that shares a turn with the test (ScenarioPlayer::
// ShareTurn): the step gives the turn up once it waits on its stopped or held process, and takes
// it back to play on once Finish lets it go.
class StepOnItsOwnThread {
public:
    // Parses on the caller's thread, then returns only when the new thread holds the turn. Without
    // that wait the test could take the free mutex first, and AwaitWaiting would report a wait
    // that never began. The object can't be moved, which the thread relies on, as it keeps using
    // this.
    StepOnItsOwnThread(ScenarioWorld& world, ScenarioDriverInterface& driver, const std::string& line)
    {
        const ParseOutcome parsed = ParseScenario(line);
        EXPECT_FALSE(parsed.error);
        auto started = hasTheTurn_.get_future();
        // The step is copied into the thread, since parsed ends with the constructor. The world
        // and the driver are taken by reference and must live until Finish has joined the thread.
        player_ = std::thread([this, &world, &driver, step = parsed.script.steps.at(0)] {
            std::unique_lock mine(turn_);
            hasTheTurn_.set_value();
            ScenarioPlayer playing(world, driver);
            // Hands the player the lock itself, not just the mutex, so it can unlock while it
            // waits on the process and lock again before it goes on. When PlayStep returns, the
            // lock is released at the end of the thread.
            playing.ShareTurn(mine);
            report_ = playing.PlayStep(step);
        });
        EXPECT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the step's thread did not take its turn within 30 s";
    }
    // Joins the thread even when an assertion leaves the test early; destroying a joinable
    // std::thread would end the whole program.
    ~StepOnItsOwnThread() { Finish(); }

    // Whether the step came to wait on its process (and gave the turn up) within 30 s.
    bool AwaitWaiting()
    {
        // Asks for ownership first, because try_lock_for on a lock already held throws. The mutex
        // also becomes free when the step has run to its end, so a true result alone does not
        // prove a wait; the tests also check the file or the report. On success the test keeps the
        // turn, and the step can't go on before Finish.
        return test_.owns_lock() || test_.try_lock_for(std::chrono::seconds(30));
    }

    // The step's report, once it has played on with its turn back.
    StepReport Finish()
    {
        // The turn must be given back before the join: the step needs it to play on, so joining
        // while holding it would wait for ever. A second call finds nothing to unlock or join and
        // returns the same report, which lets the destructor call this after the test did.
        if (test_.owns_lock()) {
            test_.unlock();
        }
        if (player_.joinable()) {
            player_.join();
        }
        return report_;
    }

private:
    // test_ is bound to turn_, so the mutex has to be declared first. The lock starts out
    // deferred, that is, not taken, because the step must be the first to own the turn.
    std::timed_mutex turn_;
    std::unique_lock<std::timed_mutex> test_{turn_, std::defer_lock};
    std::promise<void> hasTheTurn_;
    StepReport report_;
    std::thread player_;
};

// A session of the engine started on a recording port, watching C:\Users\Public\Documents.
class ScenarioPlay : public ::testing::Test {
protected:
    // Builds the folder first, then the wiring, then the session by the same requests a product
    // would send: create, add a mask, start. The connection is admitted before the session starts
    // on it, since the recorder gives no reply to a connection it doesn't know. Each request must
    // give status 0, or the test ends here.
    void SetUp() override
    {
        docs = root.Path() / "drives" / "C" / "Users" / "Public" / "Documents";
        std::filesystem::create_directories(docs);
        world.Processes().SetHelperProgram(VARDENO_DRIVER_SIM_PROGRAM);
        world.ReportProcessEndsTo(driver);
        notifier.Admit(binding);
        ASSERT_EQ(CreateSession(), 0u);
        ASSERT_EQ(AddMask(u"C:\\Users\\Public\\Documents\\*"), 0u);
        Request::StartSession start;
        start.SessionId = id;
        start.ConnectionId.Set(binding.connectionId);
        ASSERT_EQ(Send(Code::StartSession, start).status, 0u);
    }

    // Sends a request block as its raw bytes, so Block must be a plain structure laid out as the
    // driver reads it. The peer is this test process with its own user and group.
    template <class Block>
    Morvane::Platform::Device::ControlAnswer Send(Code code, const Block& block)
    {
        return engine.HandleProductRequest(static_cast<std::uint32_t>(code),
                                                    std::as_bytes(std::span(&block, 1)), 0, peer);
    }

    // Returns the request's status instead of asserting it, so the caller decides what to expect.
    std::uint32_t CreateSession(std::uint32_t maxFiles = 0)
    {
        auto block = std::make_unique<Request::CreateSession>();
        block->SessionId = id;
        block->StorageSize.Set(100);
        block->MaxFiles.Set(maxFiles);
        block->MaxFileSize.Set(10);
        return Send(Code::CreateSession, *block).status;
    }

    std::uint32_t AddMask(std::u16string_view mask)
    {
        auto block = std::make_unique<Request::AddFileMask>();
        block->SessionId = id;
        block->Mask.SetText(mask);
        return Send(Code::AddFileMask, *block).status;
    }

    // A self-defense item that asks about writes under the mask.
    void GuardFiles(std::u16string_view mask)
    {
        // ASSERT only leaves this helper, not the test that calls it. Callers wrap it in
        // ASSERT_NO_FATAL_FAILURE so that a refused item ends the test as well.
        auto item = std::make_unique<Request::SelfDefenseAddFileItem>();
        item->SessionId = id;
        item->Mask.SetText(mask);
        item->DesiredAccess.Set(0x2);
        ASSERT_EQ(Send(Code::SelfDefenseAddFileItem, *item).status, 0u);
    }

    // Replaces whatever the file held. The stream is a temporary that is closed at the end of the
    // statement, so the bytes are on disk before the next step reads them.
    void Put(const std::string& name, std::string_view content) { std::ofstream(docs / name, std::ios::binary) << content; }

    std::optional<std::string> Get(const std::string& name)
    {
        // A missing file gives nothing and an empty one gives an empty string, so a test can tell
        // a delete from a truncation.
        return std::filesystem::exists(docs / name) ? std::optional(ReadFileText(docs / name)) : std::nullopt;
    }

    // Plays the lines; the reports of the steps played.
    std::vector<StepReport> Play(const std::string& lines)
    {
        // Reads parsed.error for the message only if the check fails, and then there is an error
        // to describe. A script with an error still plays the steps read before it.
        const ParseOutcome parsed = ParseScenario(lines);
        EXPECT_FALSE(parsed.error) << parsed.error->Describe();
        std::vector<StepReport> reports;
        // A new player for each call makes the call a replay of its own: what a player remembers
        // of pids is gone in the next one, while the world keeps the named processes.
        ScenarioPlayer(world, watched).Play(parsed.script, [&](const StepReport& r) { reports.push_back(r); });
        return reports;
    }

    StepReport PlayOne(const std::string& line)
    {
        auto reports = Play(line);
        EXPECT_EQ(reports.size(), 1u);
        // Returns an empty report, whose checks then fail in the test, when no step was played;
        // front() on an empty list would be undefined.
        return reports.empty() ? StepReport{} : reports.front();
    }

    // Starts "host" (the stand-in's own program with one thread) and "injector", which creates a
    // thread in it (host#1); the host's record.
    std::optional<StartedProcess> StartHostWithInjectedThread()
    {
        // The order matters: the host's thread must exist before host#1 can name it, and the
        // injector must run before it can act. Failures here don't stop the helper, so callers
        // must check the record it returns.
        EXPECT_TRUE(PlayOne(R"({"do":"start","process":"host","threads":1})").ok);
        EXPECT_TRUE(PlayOne(R"({"do":"start","process":"injector"})").ok);
        EXPECT_TRUE(PlayOne(R"({"do":"remote-thread","process":"injector","target":"host","thread":"host#1"})").ok);
        return world.Processes().Find("host");
    }

    // Starts a sleeping child named "attacker"; the driver's id of it.
    std::uint64_t StartAttacker()
    {
        const StepReport report = PlayOne(R"({"do":"start","process":"attacker"})");
        EXPECT_TRUE(report.ok) << report.text;
        // Drops the start just recorded, so that a test counts only what its own steps cause. The
        // id returned is not the pid: it also holds the start tick.
        notifier.Clear();
        return world.Processes().Find("attacker")->id;
    }

    // Picks the notifications of one type, in the order they were sent. The results are copies,
    // but their ranges still point into the bytes owned by the recorder's entries, so they must
    // not be read after Clear.
    template <class N>
    std::vector<N> Sent() const
    {
        std::vector<N> list;
        for (const auto& sent : notifier.Sent()) {
            if (const N* typed = std::get_if<N>(&sent->notification)) {
                list.push_back(*typed);
            }
        }
        return list;
    }

    // The files the process changed, as the session keeps them.
    std::vector<ModifiedFileRecord> ModifiedBy(std::uint64_t processId)
    {
        // Returns the list of the first session that knows the process, and an empty list when
        // none does, so "changed nothing" and "unknown" look alike.
        for (const SessionView& session : engine.Sessions()) {
            for (const auto& [actor, files] : session.modifiedFiles) {
                // Written out in full because the Scenario namespace has an Actor of its own and
                // both namespaces are open here, which would make the short name ambiguous.
                if (actor == Morvane::Platform::DriverSim::Actor::Process(processId)) {
                    return files;
                }
            }
        }
        return {};
    }

    // Members are built from top to bottom and destroyed in reverse, and that order carries the
    // lifetimes. The machine root exists before the engine and outlasts it. The notifier, the
    // observer, the engine and the two drivers each hold a reference to the one before. The world
    // comes last and so goes first, while the driver to which it reports process ends is still
    // there.
    Morvane::Testing::ScopedMachineRoot root;
    std::filesystem::path docs;
    // The connection is keyed by this process's pid and the number 7; the same number goes into
    // StartSession to tie the session to it.
    const ConnectionKey binding{static_cast<std::uint64_t>(::getpid()), 7};
    const Morvane::Platform::Device::PeerCredentials peer{::getpid(), ::geteuid(), ::getegid()};
    // Distinct bytes show the order in which an id is printed: the first four, 1 2 3 4, appear as
    // 04030201 in the reports, the next two pairs are turned round as well, and the remaining
    // eight bytes stay in order.
    const SessionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    RecordingNotifier notifier;
    ObservedNotifier observed{notifier};
    Minifilter engine{observed};
    EngineScenarioDriver driver{engine};
    HoldWatchingDriver watched{driver};
    ScenarioWorld world;
};

// A JSON fragment without braces, to be put in a step after its other fields. The string is raw,
// so each double backslash reaches the parser as it stands and is read there as one.
const std::string kFile = R"("path":"C:\\Users\\Public\\Documents\\f.txt")";

TEST_F(ScenarioPlay, FileStepsChangeRealFilesKeptFirstAndReportTheRanges)
{
    // All rows start from the ten bytes 0123456789. The past range holds only bytes that existed:
    // three bytes written at 8 replace just "89", so its size is 2. A write at 12 lies beyond the
    // end, so nothing is replaced, the range is 0 and 0, and two zero bytes fill the gap; the
    // explicit length 13 keeps them in the expected text. Truncating to 4 loses the six bytes from
    // offset 4.
    const struct Case {
        std::string step;
        std::optional<std::string> after;  // nothing: the file is gone
        Api::PacketType type;
        std::uint64_t pastOffset;
        std::uint64_t pastSize;
        std::string pastBytes;
    } cases[] = {
        {R"("do":"write","offset":3,"text":"ab")", "012ab56789", Api::PacketType::FileWrite, 3, 2, "34"},
        {R"("do":"write","offset":8,"text":"XYZ")", "01234567XYZ", Api::PacketType::FileWrite, 8, 2, "89"},
        {R"("do":"write","offset":12,"text":"Q")", std::string("0123456789\0\0Q", 13), Api::PacketType::FileWrite, 0, 0, ""},
        {R"("do":"write","offset":0,"text":"mm","mapped":true)", "mm23456789", Api::PacketType::MappedFileChange, 0, 2, "01"},
        {R"("do":"overwrite","text":"new")", "new", Api::PacketType::FileOverwrite, 0, 10, "0123456789"},
        {R"("do":"truncate","size":4)", "0123", Api::PacketType::FileTruncate, 4, 6, "456789"},
        {R"("do":"delete")", std::nullopt, Api::PacketType::FileDelete, 0, 10, "0123456789"},
    };
    for (const Case& item : cases) {
        // A fresh process each time: a process's first change of a file is the one kept.
        world.Processes().EndAll();
        const std::uint64_t attacker = StartAttacker();
        Put("f.txt", "0123456789");
        // The row gives the step's own fields, and the actor and the path are added here, so the
        // same file and process serve all rows.
        const StepReport report = PlayOne("{" + item.step + R"(,"process":"attacker",)" + kFile + "}");
        ASSERT_TRUE(report.ok) << item.step << ": " << report.text;
        EXPECT_EQ(Get("f.txt"), item.after) << item.step;

        // The session must hold one record for the process, and its copy must be the content from
        // before the change, whichever kind of step made it. That copy is what a restore would
        // use.
        const auto modified = ModifiedBy(attacker);
        ASSERT_EQ(modified.size(), 1u) << item.step;
        EXPECT_EQ(modified[0].dosPath, L"C:\\Users\\Public\\Documents\\f.txt");
        EXPECT_EQ(ReadFileText(modified[0].before.copy), "0123456789") << item.step;

        ASSERT_EQ(notifier.Sent().size(), 1u) << item.step;
        const Api::Notification& sent = notifier.Sent().front()->notification;
        EXPECT_EQ(Api::TypeOf(sent), item.type) << item.step;
        std::visit(
            [&](const auto& fields) {
                // The visitor is compiled for every notification type, so the fields are read only
                // where they exist. A type without a past range lands in the else branch and fails
                // the row instead of passing unnoticed.
                if constexpr (requires { fields.pastRange; fields.path; }) {
                    EXPECT_EQ(fields.pastRange.offset, item.pastOffset) << item.step;
                    EXPECT_EQ(fields.pastRange.size, item.pastSize) << item.step;
                    EXPECT_EQ(Text(fields.pastRange.data), item.pastBytes) << item.step;
                    EXPECT_EQ(fields.volumeName, u"\\Device\\HarddiskVolume2");
                    EXPECT_EQ(fields.path, u"\\Users\\Public\\Documents\\f.txt");
                } else {
                    ADD_FAILURE() << item.step << " sent a notification without a past range";
                }
            },
            sent);
        // The report has to name the session that was told and the status of its reply, not just
        // what the step did.
        EXPECT_NE(report.text.find("session 04030201-0605-0807-090A-0B0C0D0E0F10: "), std::string::npos) << report.text;
        EXPECT_NE(report.text.find(" -> status 0"), std::string::npos) << report.text;
    }
}

TEST_F(ScenarioPlay, WritesCarryTheChangeFlagsAndModifier)
{
    StartAttacker();
    Put("f.txt", "0123456789");
    // The flags of the step must reach the notification next to what the engine sets itself, and
    // paging arrives as a field of its own rather than as a bit of the flags.
    ASSERT_TRUE(PlayOne(R"({"do":"write","process":"attacker","offset":3,"text":"ab","paging":true,"flags":9,)" + kFile + "}").ok);
    // at(0) throws when nothing was sent, so the test fails clearly instead of reading past an
    // empty list.
    const auto write = Sent<Api::FileWriteNotification>().at(0);
    EXPECT_EQ(write.change.offset, 3u);
    EXPECT_EQ(Text(write.change.data), "ab");
    EXPECT_EQ(write.paging, 1u);
    EXPECT_EQ(write.operationFlags, 9u);
    EXPECT_EQ(write.modifier, 0u);

    // The same by a remote client, whose record request 25 answers.
    ASSERT_TRUE(PlayOne(R"({"do":"connect","connection":"smb","address":"192.0.2.7","user":"S-1-5-21-1-2-3-1001"})").ok);
    ASSERT_TRUE(PlayOne(R"({"do":"write","connection":"smb","offset":0,"text":"R",)" + kFile + "}").ok);
    const auto remote = Sent<Api::FileWriteNotification>().back();
    // For a remote client the modifier is 1 and the id is that of the connection record; for a
    // local process the modifier is 0 and the id is the process's.
    EXPECT_EQ(remote.modifier, 1u);
    EXPECT_EQ(remote.id, world.FindConnection("smb")->id);
}

TEST_F(ScenarioPlay, EncipheringWithANamedKeyGivesExactlyThatKeysCipherText)
{
    StartAttacker();
    // 5000 bytes is more than the 4096 a notification carries, so the test also sees where the
    // data is cut off.
    std::string original(5000, '\0');
    for (std::size_t i = 0; i < original.size(); ++i) {
        original[i] = static_cast<char>('a' + i % 26);
    }
    Put("f.txt", original);
    // Sixty-four digits 7 are read in pairs as 32 bytes of 0x77, the same key written out as bytes
    // on the next line.
    const std::string keyText(64, '7');
    const std::vector<std::uint8_t> key(32, 0x77);
    ASSERT_TRUE(PlayOne(R"({"do":"write","process":"attacker","encipher":true,"key":")" + keyText + "\"," + kFile + "}").ok);

    const std::string after = *Get("f.txt");
    ASSERT_EQ(after.size(), original.size());
    EXPECT_NE(after, original);
    // Enciphering the result again with the same key from offset 0 must give the original, which
    // shows both that the named key was used and that the cipher is its own inverse.
    EXPECT_EQ(Text(EncipherContent(Bytes(after), 0, key)), original);

    const auto write = Sent<Api::FileWriteNotification>().at(0);
    // The size tells the whole change, 5000 bytes, while the data holds only the first 4096. A
    // reader must not take the length of the data for the length of the change.
    EXPECT_EQ(write.change.size, 5000u);
    EXPECT_EQ(Text(write.change.data), after.substr(0, 4096));
    EXPECT_EQ(write.pastRange.size, 5000u);
    EXPECT_EQ(Text(write.pastRange.data), original.substr(0, 4096));

    // Part of a file enciphers as the same bytes of the whole, whatever the nonce.
    for (const std::uint64_t nonce : {std::uint64_t{0}, std::uint64_t{0x0123456789ABCDEF}}) {
        // The key stream depends on the position in the file, not on where a call begins: 100
        // bytes enciphered from offset 37 must equal bytes 37 to 136 of the whole. Writing a file
        // in pieces relies on this.
        const auto whole = EncipherContent(Bytes(original), 0, DefaultContentKey(), nonce);
        const auto part = EncipherContent(Bytes(original.substr(37, 100)), 37, DefaultContentKey(), nonce);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 37)) << nonce;
    }
}

TEST_F(ScenarioPlay, EveryFileOfAReplayIsEncipheredWithItsOwnKeyStream)
{
    StartAttacker();
    // Thirty documents that begin alike, as every .docx begins with the same zip header.
    const std::string header = std::string("PK\x03\x04\x14\x00\x06\x00", 8) + "[Content_Types].xml";
    std::string lines;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "d" + std::to_string(i) + ".docx";
        Put(name, header + "body " + std::to_string(i));
        lines += R"({"do":"write","process":"attacker","encipher":true,"path":"C:\\Users\\Public\\Documents\\)" +
                 name + "\"}\n";
    }
    for (const StepReport& report : Play(lines)) {
        ASSERT_TRUE(report.ok) << report.text;
    }
    // A set drops duplicates, so 30 entries mean that 30 equal beginnings became 30 different
    // ones. With one key stream for all files they would have fallen together into a single entry.
    std::set<std::string> headers;
    for (int i = 0; i < 30; ++i) {
        const std::string after = *Get("d" + std::to_string(i) + ".docx");
        EXPECT_NE(after.substr(0, 4), "PK\x03\x04");
        headers.insert(after.substr(0, header.size()));
    }
    EXPECT_EQ(headers.size(), 30u) << "no two enciphered headers alike";

    // A second replay keys the same file apart from the first.
    Put("again.docx", header);
    const std::string again =
        R"({"do":"write","process":"attacker","encipher":true,"path":"C:\\Users\\Public\\Documents\\again.docx"})";
    ASSERT_TRUE(PlayOne(again).ok);
    const std::string first = *Get("again.docx");
    // The same plain text is put back under the same name, so a different result can only come
    // from the keying of the new replay.
    Put("again.docx", header);
    ASSERT_TRUE(PlayOne(again).ok);
    EXPECT_NE(*Get("again.docx"), first);
}

TEST_F(ScenarioPlay, AFileTooLargeToKeepIsChangedWithoutACopy)
{
    StartAttacker();
    // A second session that keeps no copy larger than 1 MB: a larger file is changed without one.
    const SessionId small{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    {
        // The requests of SetUp once more, with another id on the same connection. The smaller
        // file limit is the point here: the fixture's own session takes files up to 10, this one
        // only up to 1.
        auto block = std::make_unique<Request::CreateSession>();
        block->SessionId = small;
        block->StorageSize.Set(100);
        block->MaxFiles.Set(1);
        block->MaxFileSize.Set(1);
        ASSERT_EQ(Send(Code::CreateSession, *block).status, 0u);
        auto mask = std::make_unique<Request::AddFileMask>();
        mask->SessionId = small;
        mask->Mask.SetText(u"*.txt");
        ASSERT_EQ(Send(Code::AddFileMask, *mask).status, 0u);
        Request::StartSession start;
        start.SessionId = small;
        start.ConnectionId.Set(binding.connectionId);
        ASSERT_EQ(Send(Code::StartSession, start).status, 0u);
    }
    // 2 << 20 is 2 MiB, above the limit of the second session but within that of the first, so the
    // two treat the same write differently.
    const std::string large(2u << 20, 'g');
    Put("f.txt", "0123456789");
    Put("g.txt", large);
    ASSERT_TRUE(PlayOne(R"({"do":"write","process":"attacker","text":"x",)" + kFile + "}").ok);
    // Forgets what the write to f.txt caused, so the last check can only be met by the write to
    // g.txt.
    notifier.Clear();
    const StepReport report =
        PlayOne(R"({"do":"write","process":"attacker","text":"x","path":"C:\\Users\\Public\\Documents\\g.txt"})");
    EXPECT_TRUE(report.ok) << report.text;
    // Compared inside EXPECT_TRUE, so a failure does not print two strings of 2 MiB each.
    EXPECT_TRUE(Get("g.txt") == "x" + large.substr(1));
    EXPECT_FALSE(notifier.Sent().empty()) << "told like any other change";
}

TEST_F(ScenarioPlay, CreateRenameAndReplaceMoveRealFiles)
{
    const std::uint64_t attacker = StartAttacker();
    Put("old.txt", "former");
    const auto reports = Play(R"({"do":"create","process":"attacker","path":"C:\\Users\\Public\\Documents\\new.txt","text":"hello"}
{"do":"rename","process":"attacker","path":"C:\\Users\\Public\\Documents\\new.txt","to":"C:\\Users\\Public\\Documents\\moved.txt"}
{"do":"read","process":"attacker","path":"C:\\Users\\Public\\Documents\\OLD.TXT"}
{"do":"replace","process":"attacker","path":"C:\\Users\\Public\\Documents\\old.txt","with":"C:\\Users\\Public\\Documents\\moved.txt"}
{"do":"create","process":"attacker","path":"C:\\Users\\Public\\Documents\\old.txt"})");
    ASSERT_EQ(reports.size(), 5u);
    // Only the first four steps are to succeed. The fifth creates old.txt, which exists again by
    // then, because the replace put the content of moved.txt under that name.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(reports[i].ok) << reports[i].text;
    }
    EXPECT_FALSE(reports[4].ok);
    EXPECT_EQ(Get("new.txt"), std::nullopt);
    EXPECT_EQ(Get("moved.txt"), std::nullopt);
    EXPECT_EQ(Get("old.txt"), "hello");

    EXPECT_EQ(Sent<Api::FileCreateNotification>().at(0).path, u"\\Users\\Public\\Documents\\new.txt");
    const auto rename = Sent<Api::FileRenameNotification>().at(0);
    EXPECT_EQ(rename.oldPath, u"\\Users\\Public\\Documents\\new.txt");
    EXPECT_EQ(rename.newPath, u"\\Users\\Public\\Documents\\moved.txt");
    // The read saw the name as it is spelled on disk.
    EXPECT_EQ(Sent<Api::FileReadNotification>().at(0).path, u"\\Users\\Public\\Documents\\old.txt");
    const auto replace = Sent<Api::FileReplaceNotification>().at(0);
    EXPECT_EQ(replace.destinationPath, u"\\Users\\Public\\Documents\\old.txt");
    EXPECT_EQ(replace.sourcePath, u"\\Users\\Public\\Documents\\moved.txt");
    EXPECT_EQ(Text(replace.pastRange.data), "former");
    // The earlier step read the whole of old.txt, under the name OLD.TXT, so the replace tells
    // that the content it destroys had been read in full.
    EXPECT_EQ(replace.fullRead, 1u);

    // Restoring undoes all of it: the replaced file holds its content again, the created one is gone.
    ASSERT_TRUE(PlayOne(R"({"do":"restore","process":"attacker"})").ok);
    EXPECT_EQ(Get("old.txt"), "former");
    EXPECT_EQ(Get("new.txt"), std::nullopt);
    EXPECT_EQ(Get("moved.txt"), std::nullopt);
    EXPECT_FALSE(Sent<Api::FileRestoreNotification>().empty());
    // A restore puts the files back but keeps the session's records of them; only the cleanup step
    // that follows removes these. Cleaning up first would leave nothing to restore from.
    EXPECT_FALSE(ModifiedBy(attacker).empty());
    ASSERT_TRUE(PlayOne(R"({"do":"cleanup","process":"attacker"})").ok);
    EXPECT_TRUE(ModifiedBy(attacker).empty());
}

TEST_F(ScenarioPlay, DeleteTellsWhetherTheWholeFileWasRead)
{
    StartAttacker();
    const struct {
        const char* before;
        std::uint8_t fullRead;
    } cases[] = {
        // A whole read counts until the file is deleted; the next file of that name starts afresh.
        {R"({"do":"read","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt"})", 1},
        {R"({"do":"wait","ms":0})", 0},
        {R"({"do":"read","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","offset":2})", 0},
        {R"({"do":"read","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","length":5})", 0},
    };
    // The rows build on each other. The second has no read of its own, so its 0 shows that the
    // whole read in the first row ended with the file it belonged to. The last two read ten bytes
    // only from offset 2, or only the first five, and neither counts as a full read.
    for (const auto& item : cases) {
        Put("f.txt", "0123456789");
        const auto reports =
            Play(std::string(item.before) + "\n" + R"({"do":"delete","process":"attacker","deleteType":3,)" + kFile + "}");
        ASSERT_EQ(reports.size(), 2u);
        ASSERT_TRUE(reports[1].ok) << reports[1].text;
        // Takes the last delete, since the list grows from row to row and is not cleared between
        // them.
        const auto deleted = Sent<Api::FileDeleteNotification>().back();
        EXPECT_EQ(deleted.fullRead, item.fullRead) << item.before;
        EXPECT_EQ(deleted.deleteType, 3u);
    }
}

TEST_F(ScenarioPlay, PathsOutsideTheDrivesAreRefused)
{
    StartAttacker();
    std::filesystem::create_directories(root.Path() / "outside");
    // A link inside the watched folder that points to a real folder outside the drive. Paths
    // through it, and the link itself, must be refused with different reasons.
    std::filesystem::create_directory_symlink(root.Path() / "outside", docs / "escape");
    const struct {
        const char* path;
        const char* reason;
    } cases[] = {
        {R"(Q:\\x.txt)", "is not on a drive of the machine"},
        {R"(x.txt)", "is not on a drive of the machine"},
        {R"(\\\\server\\share\\x.txt)", "is not on a drive of the machine"},
        {R"(C:\\)", "names the root of its drive"},
        {R"(C:\\Users\\Public\\Documents\\escape\\x.txt)", "leads out of its drive"},
        {R"(C:\\Users\\Public\\Documents\\escape)", "is a link"},
    };
    for (const auto& item : cases) {
        const StepReport report =
            PlayOne(std::string(R"({"do":"create","process":"attacker","text":"x","path":")") + item.path + "\"}");
        EXPECT_FALSE(report.ok) << item.path;
        EXPECT_NE(report.text.find(item.reason), std::string::npos) << report.text;
    }
    // A refusal has to come before any effect: nothing was created behind the link, and no session
    // was asked or told.
    EXPECT_TRUE(std::filesystem::is_empty(root.Path() / "outside"));
    EXPECT_TRUE(notifier.Sent().empty());

    // ".." never climbs above the drive; a device path names the same drive.
    ASSERT_TRUE(PlayOne(R"({"do":"create","process":"attacker","text":"x","path":"C:\\..\\..\\top.txt"})").ok);
    EXPECT_TRUE(std::filesystem::exists(root.Path() / "drives" / "C" / "top.txt"));
    ASSERT_TRUE(PlayOne(R"({"do":"read","process":"attacker","path":"\\Device\\HarddiskVolume2\\top.txt"})").ok);
}

TEST_F(ScenarioPlay, AFolderSwappedForALinkWhileWritesPlayNeverLeadsOutOfTheDrive)
{
    StartAttacker();
    const std::filesystem::path outside = root.Path() / "outside";
    std::filesystem::create_directories(outside);
    const std::filesystem::path box = docs / "box";
    const std::filesystem::path parked = docs / "box.real";
    std::filesystem::create_directories(box);
    std::ofstream(box / "f.txt") << "inside";
    std::ofstream(outside / "f.txt") << "outside";

    // Swaps the folder for a link to the outside and back, as fast as it can.
    std::atomic<bool> stop{false};
    // Each round puts a link in the place of the folder and then moves the real folder back, so a
    // path checked at one moment may lead elsewhere at the next. The calls take an error_code
    // because they can fail in passing, and an exception in this thread would end the program.
    std::thread swapper([&] {
        std::error_code error;
        while (!stop) {
            std::filesystem::rename(box, parked, error);
            std::filesystem::create_directory_symlink(outside, box, error);
            std::filesystem::remove(box, error);
            std::filesystem::rename(parked, box, error);
        }
    });
    // Counted for the message only. How many writes succeed depends on timing, since the folder is
    // missing for part of each round, so no number is demanded.
    int played = 0;
    for (int i = 0; i < 200; ++i) {
        played += PlayOne(R"({"do":"write","process":"attacker","offset":0,"text":"X","path":"C:\\Users\\Public\\Documents\\box\\f.txt"})")
                      .ok ? 1 : 0;
    }
    // The thread must have ended before the checks, or it would go on renaming while they read.
    stop = true;
    swapper.join();
    EXPECT_EQ(ReadFileText(outside / "f.txt"), "outside") << played << " of 200 writes played";
    // One entry, f.txt, means that no write created a new file beyond the link either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
}

TEST_F(ScenarioPlay, GuardedFilesAreAskedAboutThroughLinksAndFolderRenames)
{
    StartAttacker();
    const std::filesystem::path guarded = docs / "Guarded";
    std::filesystem::create_directories(guarded);
    std::ofstream(guarded / "keep.cfg") << "settings";
    std::filesystem::create_directory_symlink(guarded, docs / "glink");
    auto item = std::make_unique<Request::SelfDefenseAddFileItem>();
    item->SessionId = id;
    item->Mask.SetText(u"C:\\Users\\Public\\Documents\\Guarded\\*");
    // The mask of accesses joins 0x2, which a write asks for, and 0x10000, which a delete asks
    // for, so more than plain writes leads to a question.
    item->DesiredAccess.Set(0x10002);
    ASSERT_EQ(Send(Code::SelfDefenseAddFileItem, *item).status, 0u);
    notifier.SetReply([](const Api::Notification& notification) -> std::optional<DriverReply> {
        const bool question = std::holds_alternative<Api::FileAccessNotification>(notification);
        // The reply's third field is the decision: 0 denies, 1 allows. Only questions about file
        // access are denied, so other notifications can't be the cause of a failed step.
        return DriverReply{0, 0xFFFFFFFF, question ? 0u : 1u, 0};  // every question denied
    });

    // Through the link: asked about the file it reaches, and denied.
    const StepReport linked = PlayOne(
        R"({"do":"write","process":"attacker","offset":0,"text":"X","path":"C:\\Users\\Public\\Documents\\glink\\keep.cfg"})");
    EXPECT_FALSE(linked.ok) << linked.text;
    EXPECT_NE(linked.text.find("access denied"), std::string::npos) << linked.text;
    auto asked = Sent<Api::FileAccessNotification>();
    ASSERT_EQ(asked.size(), 1u);
    // The question names the file by its real place in the guarded folder, not by the link.
    // Otherwise the mask, which covers only that folder, would not match and the link would be a
    // way round it.
    EXPECT_EQ(asked[0].path, u"\\Users\\Public\\Documents\\Guarded\\keep.cfg");
    EXPECT_EQ(ReadFileText(guarded / "keep.cfg"), "settings");

    // Renaming the folder that holds it, or the folder above, asks about the guarded file.
    for (const char* folder : {"Guarded", ""}) {
        notifier.Clear();
        // For the empty name this gives the Documents folder itself, without a trailing backslash.
        // That is the folder two levels above the guarded file, so the search for guarded files
        // has to go down the whole tree.
        const std::string from = std::string(R"(C:\\Users\\Public\\Documents)") + (*folder ? R"(\\)" : "") + folder;
        const StepReport renamed = PlayOne(R"({"do":"rename","process":"attacker","path":")" + from + R"(","to":")" +
                                           from + R"(.moved"})");
        EXPECT_FALSE(renamed.ok) << renamed.text;
        asked = Sent<Api::FileAccessNotification>();
        // Any match will do, because renaming the upper folder may ask about other files too.
        EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const auto& question) {
            return question.path == u"\\Users\\Public\\Documents\\Guarded\\keep.cfg";
        })) << renamed.text;
        EXPECT_EQ(ReadFileText(guarded / "keep.cfg"), "settings");
    }
}

// A process of the user's, which the stand-in did not start, named by its pid: the sessions hear
// of its start, with its parent, before its first change, and by the id a stand-in started again
// gives it too (its start tick and its pid, as /proc gives them); a pid no process has is refused.
TEST_F(ScenarioPlay, AProcessNamedByItsPidIsToldStartedFirstByAnIdThatARestartedStandInGivesItToo)
{
    Morvane::Testing::ChildProcess users({"sleep", "1000"});
    const auto pid = static_cast<std::uint32_t>(users.Pid());
    const auto handle = Morvane::Platform::ProcessHandle::Open(pid);
    ASSERT_TRUE(handle);
    // The id is the start tick in the upper 32 bits and the pid in the lower: for tick 1000 and
    // pid 42 it is (1000 << 32) | 42. Both come from the system, so a program that knows nothing
    // of an earlier run arrives at the same number.
    const std::uint64_t expected = (handle->StartTicks() << 32) | pid;
    const std::string write = R"({"do":"write","pid":)" + std::to_string(pid) + R"(,"text":"x",)" + kFile + "}";
    Put("f.txt", "0123");

    // Told by the stand-in that meets it first, then by one started afresh (nothing of the first).
    std::vector<std::uint64_t> told;
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "a stand-in started again" : "the first stand-in");
        // A complete second set of objects is made on both passes, but the first pass uses the
        // fixture's. Only on the second do these get a session, a player and the steps.
        RecordingNotifier freshNotifier;
        Minifilter freshEngine{freshNotifier};
        EngineScenarioDriver freshDriver{freshEngine};
        ScenarioWorld freshWorld;
        RecordingNotifier& heard = restarted ? freshNotifier : notifier;
        if (restarted) {
            const SessionId freshId{2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            freshNotifier.Admit(binding);
            const auto send = [&](Code code, const auto& block) {
                return freshEngine.HandleProductRequest(static_cast<std::uint32_t>(code),
                                                        std::as_bytes(std::span(&block, 1)), 0, peer).status;
            };
            auto create = std::make_unique<Request::CreateSession>();
            create->SessionId = freshId;
            create->StorageSize.Set(100);
            // MaxFiles is not set here, which leaves the field at its initial value; the fixture's
            // CreateSession sets it to 0 by default.
            create->MaxFileSize.Set(10);
            ASSERT_EQ(send(Code::CreateSession, *create), 0u);
            auto mask = std::make_unique<Request::AddFileMask>();
            mask->SessionId = freshId;
            mask->Mask.SetText(u"C:\\Users\\Public\\Documents\\*");
            ASSERT_EQ(send(Code::AddFileMask, *mask), 0u);
            Request::StartSession start;
            start.SessionId = freshId;
            start.ConnectionId.Set(binding.connectionId);
            ASSERT_EQ(send(Code::StartSession, start), 0u);
        }
        // The same line is played twice by two players. The start must still be told only once, so
        // the knowledge that a process has been met can't live in the player.
        for (int i = 0; i < 2; ++i) {
            const auto parsed = ParseScenario(write);
            ASSERT_FALSE(parsed.error);
            std::vector<StepReport> reports;
            if (restarted) {
                ScenarioPlayer(freshWorld, freshDriver).Play(parsed.script, [&](const StepReport& r) { reports.push_back(r); });
            } else {
                ScenarioPlayer(world, watched).Play(parsed.script, [&](const StepReport& r) { reports.push_back(r); });
            }
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_TRUE(reports[0].ok) << reports[0].text;
        }
        const auto sent = heard.Sent();
        // The exact count is asserted because the entries are then read by position: the start at
        // 0, the two writes at 1 and 2. As throws if an entry is of another type, so the order is
        // checked as well.
        ASSERT_EQ(sent.size(), 3u) << "its start once, then both changes";
        const auto& start = sent[0]->As<Api::ProcessCreateNotification>();
        EXPECT_EQ(start.processId, expected);
        EXPECT_EQ(start.parentProcessId, RunningProcessId(static_cast<std::uint32_t>(::getpid())).value());
        EXPECT_EQ(sent[1]->As<Api::FileWriteNotification>().id, expected);
        EXPECT_EQ(sent[2]->As<Api::FileWriteNotification>().id, expected);
        told.push_back(start.processId);
    }
    EXPECT_EQ(told[0], told[1]);

    // Stops and collects the child, after which its pid names nothing and the same line must fail
    // with that very reason.
    ASSERT_TRUE(users.Stop());
    const StepReport gone = PlayOne(write);
    EXPECT_FALSE(gone.ok);
    EXPECT_NE(gone.text.find("no process has pid " + std::to_string(pid)), std::string::npos) << gone.text;
}

// A step that names a process of the user's by its pid while the stand-in is short of
// descriptors: whichever open finds none free (the pid's holder, the process met, its parent,
// the file's snapshot), the step fails with that error, never as if no process had the pid, the
// file stays as it was, and nothing of the process is told before its start, which names its
// real parent. With enough descriptors free the step plays, and the start was told once.
TEST_F(ScenarioPlay, AStepNamingAPidFailsWithTheErrorOfAnOpenShortOfDescriptorsAndPlaysOnceItCan)
{
    Morvane::Testing::ChildProcess users({"sleep", "1000"});
    const auto pid = static_cast<std::uint32_t>(users.Pid());
    const std::uint64_t usersId = RunningProcessId(pid).value_or(0);
    ASSERT_NE(usersId, 0u);
    const std::uint64_t parentId = RunningProcessId(static_cast<std::uint32_t>(::getpid())).value_or(0);
    StartAttacker();
    Put("f.txt", "0123");
    const std::string write = R"({"do":"write","pid":)" + std::to_string(pid) + R"(,"text":"x",)" + kFile + "}";
    const std::string ask = R"({"do":"ask-process","process":"attacker","target":)" + std::to_string(pid) +
                            R"(,"access":"0x1"})";
    const std::string cannotOpen = "cannot open the process with pid " + std::to_string(pid) +
                                   ": The system cannot open the file. (Win32 error code = 4)";
    std::size_t free = 0;
    // Goes up from no free descriptor, one more each time, until the write plays. In this way each
    // open on the path is in turn the one that fails, without the test having to know their order.
    // The limit of 32 ends the loop should the step never succeed.
    for (;; ++free) {
        ASSERT_LT(free, 32u) << "the step never played";
        StepReport written;
        StepReport asked;  // of a process it only names
        {
            // The shortage covers only the two steps. It must be over before the checks, which
            // open files themselves and would fail for the same lack.
            Morvane::Testing::DescriptorShortage shortage(free);
            written = PlayOne(write);
            asked = PlayOne(ask);
        }
        // Being short of descriptors is not the same as a missing process: a message that no
        // process has the pid would be false, as the child runs all the time.
        for (const StepReport& report : {written, asked}) {
            EXPECT_EQ(report.text.find("no process has pid"), std::string::npos) << free << " free: " << report.text;
        }
        if (free == 0) {
            EXPECT_NE(written.text.find(cannotOpen), std::string::npos) << written.text;
            EXPECT_NE(asked.text.find(cannotOpen), std::string::npos) << asked.text;
        }
        // A start may already have been told in a round whose write failed later on. If so, it
        // must carry the right id and parent; it must never be made up from what could not be
        // opened.
        for (const auto& start : Sent<Api::ProcessCreateNotification>()) {
            EXPECT_EQ(start.processId, usersId) << free << " free";
            EXPECT_EQ(start.parentProcessId, parentId) << free << " free";
        }
        // Leaves before the next two checks, which hold only for a write that failed.
        if (written.ok) {
            break;
        }
        EXPECT_EQ(Get("f.txt"), "0123") << free << " free";
        EXPECT_TRUE(Sent<Api::FileWriteNotification>().empty()) << free << " free";
    }
    EXPECT_GT(free, 3u) << "an open of the pid's holder takes three descriptors";
    EXPECT_EQ(Get("f.txt"), "x123");
    // Over all the rounds, failed ones included, the start was told exactly once, so a retry
    // doesn't repeat it.
    ASSERT_EQ(Sent<Api::ProcessCreateNotification>().size(), 1u) << "told once, whichever open it came through";
    const auto& first = notifier.Sent().front()->notification;
    EXPECT_TRUE(std::holds_alternative<Api::ProcessCreateNotification>(first)) << "its start before anything else of it";
    EXPECT_EQ(Sent<Api::FileWriteNotification>().size(), 1u);
}

// A process of the user's named by its pid, which ends after the scenario that met it has played
// (no scenario plays then): its end is told once, after its start, soon after it ends.
TEST_F(ScenarioPlay, AProcessNamedByItsPidIsToldEndedOnceWhenItEndsAfterTheScenario)
{
    Morvane::Testing::ChildProcess users({"sleep", "1000"});
    const auto pid = static_cast<std::uint32_t>(users.Pid());
    const std::uint64_t expected = RunningProcessId(pid).value_or(0);
    Put("f.txt", "0123");
    ASSERT_TRUE(PlayOne(R"({"do":"write","pid":)" + std::to_string(pid) + R"(,"text":"x",)" + kFile + "}").ok);
    ASSERT_TRUE(users.Stop());

    // Lists the starts first and then the ends, so the text shows how often each was told but not
    // which came first. The order is settled by the check of the last notification.
    const auto lifecycle = [&] {
        std::vector<std::string> told;
        for (const auto& start : Sent<Api::ProcessCreateNotification>()) {
            told.push_back("start " + std::to_string(start.processId));
        }
        for (const auto& end : Sent<Api::ProcessDeleteNotification>()) {
            told.push_back("end " + std::to_string(end.processId));
        }
        return told;
    };
    // No step is played now, so the end is noticed by another thread at a time of its own. The
    // test polls for at most ten seconds instead of sleeping for a fixed time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Sent<Api::ProcessDeleteNotification>().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<std::string> expectedTold{"start " + std::to_string(expected), "end " + std::to_string(expected)};
    EXPECT_EQ(lifecycle(), expectedTold);
    // Its end is the last of it.
    ASSERT_FALSE(notifier.Sent().empty());
    EXPECT_EQ(notifier.Sent().back()->As<Api::ProcessDeleteNotification>().processId, expected);
}

namespace {

// The one step of the line, to be played by a player of the test's own (one replay).
Step StepOf(const std::string& line)
{
    const ParseOutcome parsed = ParseScenario(line);
    EXPECT_FALSE(parsed.error) << line;
    // Gives an empty step on an error rather than taking element 0 of a list that may be empty.
    return parsed.error ? Step{} : parsed.script.steps.at(0);
}

// Waits until the child's state letter (/proc/<pid>/stat) is the one wanted (30 s at most).
bool AwaitState(const Morvane::Testing::ChildProcess& child, char wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Looks once a millisecond. A signal takes effect some time after kill returns, so a test that
    // went straight on could find the child still running.
    while (child.State() != wanted) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// File name and text are put into the JSON unescaped, so they must not hold quotes or backslashes.
// The actor is given by its pid and has no name in the scenario.
std::string WriteByPid(pid_t pid, const std::string& file, const std::string& text)
{
    return R"({"do":"write","pid":)" + std::to_string(pid) + R"(,"text":")" + text +
           R"(","path":"C:\\Users\\Public\\Documents\\)" + file + "\"}";
}

}  // namespace

// A process of the user's named by its pid acts only while it runs: once it has ended, also while
// its parent has not collected it (a zombie still holds its pid), a step in its name is not
// played, in the replay that met it and in a later one, and nothing is written for it.
TEST_F(ScenarioPlay, AStepForAProcessNamedByItsPidIsNotPlayedOnceItHasEndedThoughNotCollected)
{
    Morvane::Testing::ChildProcess users({"sleep", "1000"});
    const pid_t pid = users.Pid();
    const std::string by = "by pid " + std::to_string(pid) + ": not played: process with pid " + std::to_string(pid);
    Put("a.txt", "plain");
    Put("b.txt", "origin");
    // This one player is kept for the whole test, because it is its memory of the process behind
    // the pid that is tried. PlayOne in between gives the view of a replay that has never met it.
    ScenarioPlayer replay(world, watched);
    ASSERT_TRUE(replay.PlayStep(StepOf(WriteByPid(pid, "a.txt", "first"))).ok);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The child has ended, but its parent, this test, has not waited for it, so /proc still lists
    // the pid. Merely finding the pid there is therefore no proof of a running process.
    ASSERT_TRUE(AwaitState(users, 'Z')) << "the child did not become a zombie";

    const StepReport inTheSameReplay = replay.PlayStep(StepOf(WriteByPid(pid, "b.txt", "second")));
    // The step counts as not played rather than failed, and the report names the process and how
    // it ended. Signal 9 can still be read because the zombie keeps its exit status.
    EXPECT_TRUE(inTheSameReplay.notPlayed) << inTheSameReplay.text;
    EXPECT_EQ(inTheSameReplay.endedProcess, "pid " + std::to_string(pid));
    EXPECT_EQ(inTheSameReplay.text, "line 1: write C:\\Users\\Public\\Documents\\b.txt " + by +
                                        " was ended from outside (signal 9)");
    const StepReport inALaterReplay = PlayOne(WriteByPid(pid, "b.txt", "third"));
    EXPECT_TRUE(inALaterReplay.notPlayed) << inALaterReplay.text;
    EXPECT_EQ(Get("b.txt"), "origin");
    EXPECT_EQ(Get("a.txt"), "first");
    EXPECT_EQ(Sent<Api::FileWriteNotification>().size(), 1u);

    // Collected, it has ended all the same: the pid names no process now.
    ASSERT_TRUE(users.Wait(std::chrono::seconds(30)));
    const StepReport collected = replay.PlayStep(StepOf(WriteByPid(pid, "b.txt", "fourth")));
    EXPECT_TRUE(collected.notPlayed) << collected.text;
    // With the zombie collected the way it ended is not told here, only that it has ended.
    EXPECT_NE(collected.text.find(by + " has ended"), std::string::npos) << collected.text;
    EXPECT_EQ(Get("b.txt"), "origin");
}

// A stopped process named by its pid changes nothing: its step waits (giving its turn up) until
// the process continues, and plays then, or until it ends, and is not played, whether or not its
// parent has collected it by then.
TEST_F(ScenarioPlay, AStepForAStoppedProcessNamedByItsPidWaitsUntilItContinuesOrEnds)
{
    // Each row sends one signal to a stopped child while a step in its name waits. The null
    // outcome means the step is to play in the end; the others give the words that must follow the
    // pid in the report.
    const struct {
        const char* name;
        int signal;    // what the stopped process is sent
        bool collect;  // its parent collects it
        const char* outcome;  // how it ended, as the report tells; nothing: played
    } cases[] = {
        {"continued", SIGCONT, false, nullptr},
        {"killed, not collected", SIGKILL, false, "was ended from outside (signal 9)"},
        {"killed and collected", SIGKILL, true, ""},  // seen as a zombie first, or not
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Morvane::Testing::ChildProcess users({"sleep", "1000"});
        const pid_t pid = users.Pid();
        Put("b.txt", "origin");
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        ASSERT_TRUE(AwaitState(users, 'T'));

        StepOnItsOwnThread step(world, watched, WriteByPid(pid, "b.txt", "second"));
        EXPECT_TRUE(step.AwaitWaiting()) << "the step did not wait on the stopped process within 30 s";
        EXPECT_EQ(Get("b.txt"), "origin") << "written while the process was stopped";
        ASSERT_EQ(::kill(pid, test.signal), 0);
        // Collects the child before the step gets its turn back, so the player may find either a
        // zombie or no process at all, depending on when it last looked. The empty outcome of that
        // row accepts both texts.
        if (test.collect) {
            ASSERT_TRUE(users.Wait(std::chrono::seconds(30)));
        }
        const StepReport report = step.Finish();
        // After a continue the write must be on disk; after a kill the old content must still be
        // there. The file was also checked during the wait, so the write can't have come too early
        // in either case.
        if (test.outcome == nullptr) {
            EXPECT_TRUE(report.ok) << report.text;
            EXPECT_EQ(Get("b.txt"), "second");
        } else {
            EXPECT_TRUE(report.notPlayed) << report.text;
            EXPECT_NE(report.text.find("not played: process with pid " + std::to_string(pid) + " " + test.outcome),
                      std::string::npos)
                << report.text;
            EXPECT_EQ(Get("b.txt"), "origin");
        }
    }
}

// Within one replay a pid names the process it named at its first step: once that process has
// ended and another holds the pid, a step in the pid's name is not played, and a question or a
// remote thread about it is refused, neither told of the newcomer; a later replay meets the
// newcomer as a process of its own. A target named by its pid may be stopped: a question about
// it is asked at once.
TEST_F(ScenarioPlay, ALaterHolderOfAPidIsNotTheProcessTheReplayNamedByIt)
{
    StartAttacker();
    // Held in an optional so that the test can end and collect the child at a chosen moment with
    // reset. Only then is its pid free for another process.
    std::optional<Morvane::Testing::ChildProcess> users(std::in_place, std::vector<std::string>{"sleep", "1000"});
    const pid_t pid = users->Pid();
    const std::uint64_t usersId = RunningProcessId(static_cast<std::uint32_t>(pid)).value_or(0);
    const std::string ask = R"({"do":"ask-process","process":"attacker","target":)" + std::to_string(pid) +
                            R"(,"access":"0x1"})";
    const std::string remote = R"({"do":"remote-thread","process":"attacker","target":)" + std::to_string(pid) + "}";
    Put("a.txt", "plain");
    ScenarioPlayer replay(world, watched);
    ASSERT_TRUE(replay.PlayStep(StepOf(WriteByPid(pid, "a.txt", "first"))).ok);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(AwaitState(*users, 'T'));
    const StepReport stoppedTarget = replay.PlayStep(StepOf(ask));
    EXPECT_TRUE(stoppedTarget.ok) << stoppedTarget.text;

    users.reset();  // killed and collected
    const Morvane::Testing::ChildAtPid newcomer(pid);
    // Getting a particular pid can fail, for want of rights or because another process took it.
    // The test is then skipped, as its situation never came about.
    if (newcomer.Pid() != pid) {
        GTEST_SKIP() << "no process could be started on pid " << pid << ": " << std::strerror(newcomer.Error());
    }
    ASSERT_TRUE(newcomer.WaitForProgram());
    const std::uint64_t newcomerId = RunningProcessId(static_cast<std::uint32_t>(pid)).value_or(0);
    // The pid is the same but the id differs, because the start tick is part of it. This
    // difference is what lets the player tell the newcomer from the process it met first.
    ASSERT_NE(newcomerId, usersId);
    notifier.Clear();

    const std::string ended = "process with pid " + std::to_string(pid) + " has ended (pid " + std::to_string(pid) +
                              " is another process's now)";
    const StepReport written = replay.PlayStep(StepOf(WriteByPid(pid, "a.txt", "second")));
    EXPECT_TRUE(written.notPlayed) << written.text;
    EXPECT_NE(written.text.find("not played: " + ended), std::string::npos) << written.text;
    // The newcomer is only the target here. The acting process still runs, so these steps fail
    // instead of counting as not played, yet the reason is worded as for an actor.
    for (const std::string& line : {ask, remote}) {
        const StepReport report = replay.PlayStep(StepOf(line));
        EXPECT_FALSE(report.ok) << line;
        EXPECT_FALSE(report.notPlayed) << "the acting process runs";
        EXPECT_NE(report.text.find(": failed: " + ended), std::string::npos) << report.text;
    }
    EXPECT_EQ(Get("a.txt"), "first");
    EXPECT_TRUE(Sent<Api::ProcessCreateNotification>().empty()) << "nothing is told of the newcomer";
    EXPECT_TRUE(Sent<Api::ProcessAccessNotification>().empty());
    EXPECT_TRUE(Sent<Api::RemoteThreadCreateNotification>().empty());
    EXPECT_TRUE(Sent<Api::FileWriteNotification>().empty());

    // A later replay names the newcomer by the pid.
    EXPECT_TRUE(PlayOne(WriteByPid(pid, "a.txt", "third")).ok);
    EXPECT_EQ(Get("a.txt"), "third");
    ASSERT_FALSE(Sent<Api::ProcessCreateNotification>().empty());
    EXPECT_EQ(Sent<Api::ProcessCreateNotification>().front().processId, newcomerId);
}

TEST_F(ScenarioPlay, ProcessesAreRealChildren)
{
    ASSERT_TRUE(PlayOne(R"({"do":"start","process":"attacker"})").ok);
    const auto pid = static_cast<std::uint32_t>(world.Processes().Find("attacker")->pid);
    std::error_code error;
    // The link /proc/<pid>/exe names the program really running, so this proves a true child and
    // not just an entry in the world's list.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error), "/usr/bin/sleep");
    const std::uint64_t id = RunningProcessId(pid).value_or(0);
    EXPECT_EQ(world.Processes().Find("attacker")->id, id);
    const auto created = Sent<Api::ProcessCreateNotification>();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].processId, id) << "named by its id, not its pid " << pid;
    EXPECT_EQ(created[0].parentProcessId, RunningProcessId(static_cast<std::uint32_t>(::getpid())).value());

    EXPECT_FALSE(PlayOne(R"({"do":"start","process":"attacker"})").ok);  // the name is taken
    ASSERT_TRUE(PlayOne(R"({"do":"stop","process":"attacker"})").ok);
    // A zombie would still have a folder in /proc, so its absence shows that the stop step also
    // collected the child.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    EXPECT_EQ(Sent<Api::ProcessDeleteNotification>().at(0).processId, id);
    // Ended by its stop step: reported once, by the step.
    EXPECT_EQ(Sent<Api::ProcessDeleteNotification>().size(), 1u);
    EXPECT_EQ(world.Processes().Find("attacker")->timeline.endedBy, ProcessEnd::Scenario);
    EXPECT_EQ(world.Processes().Find("attacker")->timeline.signal, SIGKILL);

    const StepReport ended = PlayOne(R"({"do":"write","process":"attacker","text":"x",)" + kFile + "}");
    EXPECT_FALSE(ended.ok);
    EXPECT_NE(ended.text.find("has ended"), std::string::npos);
    // /etc/hostname exists but is no program, so the start must fail at running it, not at finding
    // it.
    EXPECT_FALSE(PlayOne(R"({"do":"start","process":"p","program":"/etc/hostname"})").ok);

    // A name can be used again once its process has ended; EndAll leaves no child.
    const std::uint64_t second = StartAttacker();
    // The name is the same, the process is not: the ids differ, so records of the first can't be
    // mixed up with those of the second.
    EXPECT_NE(second, id);
    world.Processes().EndAll();
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(PidOfProcessId(second))));
}

TEST_F(ScenarioPlay, EveryNotificationKindComesFromSomeStep)
{
    ASSERT_TRUE(PlayOne(R"({"do":"start","process":"victim"})").ok);
    const auto victim = static_cast<std::uint32_t>(world.Processes().Find("victim")->pid);
    // Items that make the access questions go to the session.
    auto file = std::make_unique<Request::SelfDefenseAddFileItem>();
    file->SessionId = id;
    file->Mask.SetText(u"C:\\Users\\Public\\Documents\\*");
    file->DesiredAccess.Set(0xFFFFFFFF);
    ASSERT_EQ(Send(Code::SelfDefenseAddFileItem, *file).status, 0u);
    auto registry = std::make_unique<Request::SelfDefenseAddRegistryItem>();
    registry->SessionId = id;
    registry->KeyMask.SetText(u"\\REGISTRY\\MACHINE\\SOFTWARE\\X*");
    registry->DesiredAccess.Set(0xFFFFFFFF);
    ASSERT_EQ(Send(Code::SelfDefenseAddRegistryItem, *registry).status, 0u);
    Request::SelfDefenseAddProcessItem process;
    process.SessionId = id;
    // The item takes the process's 32-bit pid, unlike the notifications, which carry the 64-bit
    // id.
    process.Process.Set(victim);
    process.ProcessDesiredAccess.Set(0xFFFFFFFF);
    process.ThreadsDesiredAccess.Set(0xFFFFFFFF);
    ASSERT_EQ(Send(Code::SelfDefenseAddProcessItem, process).status, 0u);

    Put("f.txt", "0123456789");
    Put("g.txt", "abc");
    const auto reports = Play(R"({"do":"start","process":"attacker"}
{"do":"create","process":"attacker","path":"C:\\Users\\Public\\Documents\\n.txt"}
{"do":"read","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt"}
{"do":"write","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","text":"x"}
{"do":"write","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","text":"y","mapped":true}
{"do":"overwrite","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","random":20}
{"do":"truncate","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","size":3,"type":"allocation"}
{"do":"rename","process":"attacker","path":"C:\\Users\\Public\\Documents\\n.txt","to":"C:\\Users\\Public\\Documents\\m.txt"}
{"do":"replace","process":"attacker","path":"C:\\Users\\Public\\Documents\\g.txt","with":"C:\\Users\\Public\\Documents\\m.txt"}
{"do":"delete","process":"attacker","path":"C:\\Users\\Public\\Documents\\g.txt"}
{"do":"ask-file","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","access":"0x120089"}
{"do":"ask-process","process":"attacker","target":"victim","access":"0x1fffff"}
{"do":"ask-thread","process":"attacker","target":"victim","access":"0x1fffff"}
{"do":"ask-registry","process":"attacker","operation":"create-key","key":"HKLM\\SOFTWARE\\X","access":1}
{"do":"ask-registry","process":"attacker","operation":"open-key","key":"HKLM\\SOFTWARE\\X","access":1}
{"do":"ask-registry","process":"attacker","operation":"delete-key","key":"HKLM\\SOFTWARE\\X"}
{"do":"ask-registry","process":"attacker","operation":"rename-key","key":"HKLM\\SOFTWARE\\X","newName":"y"}
{"do":"ask-registry","process":"attacker","operation":"set-value","key":"HKLM\\SOFTWARE\\X","value":"v","type":1,"size":4}
{"do":"ask-registry","process":"attacker","operation":"delete-value","key":"HKU\\S-1-5-18\\x","value":"v"}
{"do":"disk-write","process":"attacker","drive":"\\Device\\Harddisk0\\DR0"}
{"do":"disk-write","process":"attacker","drive":"\\Device\\Harddisk0\\DR0","scsi":true,"offset":2}
{"do":"volume-write","process":"attacker","volume":"C:"}
{"do":"remote-thread","process":"attacker","target":"victim"}
{"do":"stack-trace","process":"attacker","anomaly":2,"frames":["Z:\\usr\\bin\\sleep"]}
{"do":"restore","process":"attacker"}
{"do":"stop","process":"victim"})");
    // The recorder's default reply allows each question, so no step may fail here. The steps
    // depend on one another: n.txt is created, renamed to m.txt, moved over g.txt and then deleted
    // under that name.
    for (const StepReport& report : reports) {
        EXPECT_TRUE(report.ok) << report.text;
    }
    // Collects the distinct types of what was sent, however often each came, so the count of 26
    // fails as soon as one kind is no longer produced by any step.
    std::set<std::uint32_t> types;
    for (const auto& sent : notifier.Sent()) {
        types.insert(static_cast<std::uint32_t>(Api::TypeOf(sent->notification)));
    }
    EXPECT_EQ(types.size(), 26u);

    EXPECT_EQ(Sent<Api::FileTruncateNotification>().at(0).truncateType, 2u);
    EXPECT_EQ(Sent<Api::RegistryKeySetValueNotification>().at(0).keyPath, u"\\REGISTRY\\MACHINE\\SOFTWARE\\X");
    EXPECT_EQ(Sent<Api::RegistryKeyDeleteValueNotification>().at(0).keyPath, u"\\REGISTRY\\USER\\S-1-5-18\\x");
    EXPECT_EQ(Sent<Api::DirectVolumeWriteNotification>().at(0).volumeName, u"\\Device\\HarddiskVolume2");
    // No thread was named, so the first thread of the victim is meant, and on Linux its id equals
    // the pid.
    EXPECT_EQ(Sent<Api::ThreadAccessNotification>().at(0).targetThreadId, victim);
    EXPECT_EQ(Sent<Api::RemoteThreadCreateNotification>().at(0).targetProcessId, world.Processes().Find("victim")->id);
    EXPECT_EQ(engine.InjectedThreads().size(), 1u);
    const auto trace = Sent<Api::StackTraceInfoNotification>().at(0);
    ASSERT_EQ(trace.frames.size(), 1u);
    // The size is in bytes of UTF-16: the 16 characters of the path give 32.
    EXPECT_EQ(trace.frames[0].name.size(), 2 * std::string_view("Z:\\usr\\bin\\sleep").size());
    EXPECT_EQ(trace.anomaly, 2u);
}

TEST_F(ScenarioPlay, AnswersAppearInTheReport)
{
    StartAttacker();
    ASSERT_NO_FATAL_FAILURE(GuardFiles(u"C:\\Users\\Public\\Documents\\*"));

    // The reply fields are the status, the granted access, the decision and a last field left at
    // 0. Decision 2 grants less than was asked for, 0x120089 instead of 0x12019f, and the report
    // must show both the decision and the reduced access.
    notifier.SetReply([](const Api::Notification&) { return DriverReply{0, 0x120089, 2, 0}; });
    const StepReport restricted = PlayOne(
        R"({"do":"ask-file","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","access":"0x12019f"})");
    EXPECT_NE(restricted.text.find("asked 1 session: allowed, decision 2, granted 0x120089"), std::string::npos)
        << restricted.text;
    EXPECT_NE(restricted.text.find("FileAccess -> status 0, decision 2 (restricted), granted 0x120089"),
              std::string::npos)
        << restricted.text;

    // The item set above covers only access 0x2, and 0x1 shares no bit with it. So nobody is asked
    // and the access is allowed, even though the path matches the mask.
    const StepReport unwatched = PlayOne(
        R"({"do":"ask-file","process":"attacker","path":"C:\\Users\\Public\\Documents\\f.txt","access":"0x1"})");
    EXPECT_NE(unwatched.text.find("no session's self-defense items cover it: allowed"), std::string::npos)
        << unwatched.text;

    // An empty optional is what the recorder gives when no answer comes; the step's report has to
    // say so.
    notifier.SetReply([](const Api::Notification&) { return std::nullopt; });
    const StepReport silent = PlayOne(R"({"do":"disk-write","process":"attacker","drive":"\\Device\\Harddisk0\\DR0"})");
    EXPECT_NE(silent.text.find("PhysicalDiskAccess -> no reply"), std::string::npos) << silent.text;
}

// The end of a long report, for a failure message.
std::string Tail(const std::string& text)
{
    return text.size() > 400 ? text.substr(text.size() - 400) : text;
}

// A path as long as a driver reports one (32,767 units), far beyond what the system takes in one
// call: its folders are made name by name, and the stand-in asks about it and changes it.
TEST_F(ScenarioPlay, APathOfTheLongestLengthADriverReportsIsAskedAboutAndChanged)
{
    StartAttacker();
    ASSERT_NO_FATAL_FAILURE(GuardFiles(u"C:\\Users\\Public\\Documents\\Guarded"));

    // The folders: "Guarded", then names of 200 letters until the path is nearly long enough.
    std::vector<std::string> names{"Guarded"};
    std::string path = "C:\\Users\\Public\\Documents\\Guarded";
    // Each round adds 201 characters, a backslash and 200 letters, and stops at 32557 or more. The
    // start has 33 characters, so 162 rounds give 32595. What is left for the file name always
    // lies between 9 and 209 characters, which fits the usual limit of 255 for one name.
    for (char letter = 'a'; path.size() < 32767 - 210; letter = letter == 'z' ? 'a' : letter + 1) {
        names.emplace_back(200, letter);
        path += "\\" + names.back();
    }
    ASSERT_LT(names.size(), 200u);
    // Each folder open, so that the tree, too deep for a path, is removed name by name at the end.
    std::vector<int> folders{::open(docs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // The 5 taken off are the backslash before the name and the four characters of ".txt". From
    // 32595 this leaves 167 letters f, and the whole path comes to 32767.
    const std::string fileName = std::string(32767 - path.size() - 5, 'f') + ".txt";
    // Cleans up in its destructor, so it also runs when an ASSERT leaves the test early. It holds
    // references, and so sees the folders opened after it was made.
    struct RemoveTree {
        std::vector<int>& folders;
        const std::vector<std::string>& names;
        const std::string& file;
        ~RemoveTree()
        {
            // The file can only exist once the deepest folder was reached, that is, when there is
            // one more descriptor than names.
            if (folders.size() == names.size() + 1) {
                ::unlinkat(folders.back(), file.c_str(), 0);
            }
            // Goes from the deepest folder upwards, since a folder must be empty to be removed.
            // With three descriptors, i is 2 and then 1: names[1] is removed from folders[1], then
            // names[0] from folders[0]. With only one open nothing was made, and the loop does not
            // run.
            for (std::size_t i = folders.size(); i-- > 1;) {
                ::unlinkat(folders[i - 1], names[i - 1].c_str(), AT_REMOVEDIR);
            }
            for (const int fd : folders) {
                ::close(fd);
            }
        }
    } removeTree{folders, names, fileName};
    ASSERT_GE(folders.back(), 0);
    for (const std::string& name : names) {
        // Works relative to the last open folder, with one short name at a time, because the
        // system would refuse the whole path as too long. A folder that already exists is
        // accepted, as is Guarded should it be there.
        ASSERT_TRUE(::mkdirat(folders.back(), name.c_str(), 0755) == 0 || errno == EEXIST) << std::strerror(errno);
        const int next = ::openat(folders.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        folders.push_back(next);
    }
    path += "\\" + fileName;
    ASSERT_EQ(path.size(), 32767u);
    std::string escaped;
    for (const char c : path) {
        // Doubles each backslash, since the path goes into a JSON string.
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }

    // Decision 0 denies. That the session was asked at all shows that the full path was matched
    // against the guarded folder and reached the notification.
    notifier.SetReply([](const Api::Notification&) { return DriverReply{0, 0, 0, 0}; });
    const StepReport denied =
        PlayOne(R"({"do":"ask-file","process":"attacker","access":"0x2","path":")" + escaped + "\"}");
    EXPECT_NE(denied.text.find("asked 1 session: denied"), std::string::npos) << Tail(denied.text);

    notifier.SetReply([](const Api::Notification&) { return DriverReply{0, 0x2, 1, 0}; });
    const StepReport created =
        PlayOne(R"({"do":"create","process":"attacker","text":"long","path":")" + escaped + "\"}");
    EXPECT_EQ(created.text.find("failed"), std::string::npos) << Tail(created.text);
    const char text[] = "long";
    // The buffer is one byte longer than the content and filled with zeros. A read that returns 4
    // shows that the file holds no more than that, and the text is still ended for the comparison.
    char read[sizeof text] = {};
    const int file = ::openat(folders.back(), fileName.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_EQ(::read(file, read, sizeof read), 4);
    ::close(file);
    EXPECT_STREQ(read, text);
}

// Reads the parent from the PPid line of the status file. Gives 0 when the process is gone or the
// line is missing, which matches no real parent. stol skips the tab after the colon.
pid_t ParentPidOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("PPid:", 0) == 0) {
            return static_cast<pid_t>(std::stol(line.substr(5)));
        }
    }
    return 0;
}

// Steps that real attacks and real programs need: each row plays its lines on a fresh attacker
// and checks the bytes on disk and what the session heard.
TEST_F(ScenarioPlay, StepsPlayAsRealAttacksAndProgramsDo)
{
    const std::string png = "\x89PNG\r\n\x1a\n";
    std::string binary;
    for (int i = 0; i < 300; ++i) {
        // 37 is odd, so the first 256 values run through every byte once, zero and line breaks
        // included. A copy that treated the file as text would show.
        binary.push_back(static_cast<char>((i * 37) & 0xFF));
    }
    std::string plain;
    // 128 bytes make four full strides of 32 in the row on intermittent encryption.
    for (int i = 0; i < 128; ++i) {
        plain.push_back(static_cast<char>('a' + i % 26));
    }
    const auto SetTrust = [&](std::uint64_t processId, std::uint32_t status) {
        Request::TrustStatus trust;
        trust.Id.Set(processId);
        trust.Status.Set(status);
        ASSERT_EQ(Send(Code::SetProcessTrustStatus, trust).status, 0u);
    };
    // Self-defense items: the settings files and a registry key.
    auto file = std::make_unique<Request::SelfDefenseAddFileItem>();
    file->SessionId = id;
    file->Mask.SetText(u"C:\\Users\\Public\\Documents\\*.cfg");
    file->DesiredAccess.Set(0x10002);
    ASSERT_EQ(Send(Code::SelfDefenseAddFileItem, *file).status, 0u);
    auto registry = std::make_unique<Request::SelfDefenseAddRegistryItem>();
    registry->SessionId = id;
    registry->KeyMask.SetText(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Guarded*");
    registry->DesiredAccess.Set(0xFFFFFFFF);
    ASSERT_EQ(Send(Code::SelfDefenseAddRegistryItem, *registry).status, 0u);
    const std::string session = Morvane::Platform::Text::WideToUtf8(SessionIdText(id));
    // Sets how questions are answered: with nothing given there is no reply to anything, otherwise
    // the decision goes to file and registry questions only. Other notifications get 1, so a
    // denial can only come from a question.
    const auto answer = [&](std::optional<std::uint32_t> decision) {
        notifier.SetReply([decision](const Api::Notification& notification) -> std::optional<DriverReply> {
            if (!decision) {
                return std::nullopt;  // no reply: the question times out
            }
            const bool question = std::holds_alternative<Api::FileAccessNotification>(notification) ||
                                  std::holds_alternative<Api::RegistryKeySetValueNotification>(notification);
            return DriverReply{0, 0xFFFFFFFF, question ? *decision : 1u, 0};
        });
    };
    // The ",P," in the text is replaced by the actor's field before the line is played, as in the
    // rows below.
    const std::string deleteSettings = R"({"do":"delete",P,"path":"C:\\Users\\Public\\Documents\\keep.cfg"})";
    // Shared by the three delete rows: whatever the answer, exactly one question is sent, for the
    // delete access 0x10000.
    const auto settingsAsked = [&] {
        const auto asked = Sent<Api::FileAccessNotification>();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].path, u"\\Users\\Public\\Documents\\keep.cfg");
        EXPECT_EQ(asked[0].desiredAccess, 0x10000u);
    };
    // A row is handled in three stages: prepare sets up files and answers, the lines are played,
    // and check looks at the results. The lambdas capture by reference, so they must not outlive
    // this test.
    const struct Row {
        const char* name;
        std::function<void()> prepare;
        std::string lines;  // "P" stands for the attacker's part of a step
        std::function<void(const std::vector<StepReport>&)> check;
        bool played = true;  // every step played
    } rows[] = {
        {"base64 write of a PNG header", [&] { Put("img.png", "old header"); },
         R"({"do":"write",P,"path":"C:\\Users\\Public\\Documents\\img.png","base64":"iVBORw0KGgo="})",
         [&](const auto&) {
             // The eight bytes of the header replace the first eight of the ten in "old header",
             // which leaves "er" at the end.
             EXPECT_EQ(Get("img.png"), png + "er");
             const auto write = Sent<Api::FileWriteNotification>().at(0);
             EXPECT_EQ(Text(write.change.data), png);
             EXPECT_EQ(Text(write.pastRange.data), "old head");
         }},
        {"copyFrom of a binary file", [&] { Put("src.bin", binary); },
         R"({"do":"create",P,"path":"C:\\Users\\Public\\Documents\\copy.bin","copyFrom":{"path":"C:\\Users\\Public\\Documents\\src.bin"}}
{"do":"write",P,"path":"C:\\Users\\Public\\Documents\\copy.bin","offset":1,"copyFrom":{"path":"C:\\Users\\Public\\Documents\\src.bin","offset":200,"length":4}})",
         [&](const auto&) {
             std::string expected = binary;
             // Four bytes from offset 200 of the source land at offset 1 of the copy, so mixing up
             // the two offsets would be noticed.
             expected.replace(1, 4, binary.substr(200, 4));
             EXPECT_EQ(Get("copy.bin"), expected);
             EXPECT_EQ(Sent<Api::FileCreateNotification>().at(0).path, u"\\Users\\Public\\Documents\\copy.bin");
             EXPECT_EQ(Text(Sent<Api::FileWriteNotification>().at(0).change.data), binary.substr(200, 4));
         }},
        {"intermittent encryption, stride 32 span 16", [&] { Put("doc.txt", plain); },
         R"({"do":"write",P,"path":"C:\\Users\\Public\\Documents\\doc.txt","encipher":true,"key":"7777777777777777777777777777777777777777777777777777777777777777","stride":32,"span":16})",
         [&](const auto&) {
             // Builds the expected file from a fully enciphered one: bytes 0 to 15 of each 32 come
             // from the cipher, bytes 16 to 31 stay plain. This only fits if the skipped parts
             // still advance the key stream.
             const auto cipher = EncipherContent(Bytes(plain), 0, std::vector<std::uint8_t>(32, 0x77));
             std::string expected = plain;
             for (std::size_t i = 0; i < expected.size(); ++i) {
                 if (i % 32 < 16) {
                     expected[i] = static_cast<char>(cipher[i]);
                 }
             }
             EXPECT_EQ(Get("doc.txt"), expected);
             const auto writes = Sent<Api::FileWriteNotification>();
             // The pattern is sent as one write over the whole file, with the plain parts
             // included, not as one write for each enciphered piece.
             ASSERT_EQ(writes.size(), 1u);
             EXPECT_EQ(writes[0].change.offset, 0u);
             EXPECT_EQ(Text(writes[0].change.data), expected);
             EXPECT_EQ(Text(writes[0].pastRange.data), plain);
         }},
        {"a child started by a scenario process", [] {},
         R"({"do":"start","process":"dropper"}
{"do":"start","process":"payload","parent":"dropper"})",
         [&](const auto& reports) {
             const auto dropper = world.Processes().Find("dropper");
             const auto payload = world.Processes().Find("payload");
             ASSERT_TRUE(dropper && payload);
             // The system itself must show dropper as the parent. Starting both from the test
             // process and merely reporting a relation would pass the checks of the notifications
             // but not this one.
             EXPECT_EQ(ParentPidOf(payload->pid), dropper->pid);
             EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(payload->pid) + "/exe"), "/usr/bin/sleep");
             const auto created = Sent<Api::ProcessCreateNotification>();
             ASSERT_EQ(created.size(), 2u);
             EXPECT_EQ(created[1].processId, payload->id);
             EXPECT_EQ(PidOfProcessId(payload->id), static_cast<std::uint32_t>(payload->pid));
             EXPECT_EQ(created[1].parentProcessId, dropper->id);
             EXPECT_NE(reports.at(1).text.find("child of dropper"), std::string::npos) << reports.at(1).text;
             // Ended from the stand-in although it is not the stand-in's child.
             ASSERT_TRUE(PlayOne(R"({"do":"stop","process":"payload"})").ok);
             EXPECT_FALSE(world.Processes().Find("payload")->running);
         }},
        {"a process with 4 real threads", [] {},
         R"({"do":"start","process":"worker","threads":4}
{"do":"remote-thread",P,"target":"worker","thread":"worker#2"})",
         [&](const auto&) {
             const auto worker = world.Processes().Find("worker");
             ASSERT_TRUE(worker);
             ASSERT_EQ(worker->threads.size(), 4u);
             for (const std::uint32_t thread : worker->threads) {
                 EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(worker->pid) + "/task/" +
                                                     std::to_string(thread)))
                     << thread;
             }
             // Threads are counted from 1 in a scenario, so worker#2 is the element with index 1,
             // and worker#5 does not exist among four.
             EXPECT_EQ(Sent<Api::RemoteThreadCreateNotification>().at(0).threadId, worker->threads[1]);
             EXPECT_FALSE(PlayOne(R"({"do":"ask-thread","process":"attacker","target":"worker","thread":"worker#5","access":1})").ok);
         }},
        {"a busy process whose threads spin", [] {},
         R"({"do":"start","process":"miner","threads":2,"busy":true})",
         [&](const auto&) {
             const auto miner = world.Processes().Find("miner");
             ASSERT_TRUE(miner);
             ASSERT_EQ(miner->threads.size(), 2u);
             // Its processor time (utime + stime, in clock ticks) grows by 10 ticks (100 ms), as that of
             // a sleeping process would not, however slowly a loaded machine lets it run.
             const auto ticks = [&] {
                 // Reads the process's stat line word by word: field 14 is the time spent in user
                 // mode and field 15 that in the kernel. Splitting at blanks works only while the
                 // program's name, the second field, contains none.
                 std::istringstream stat(Morvane::Testing::ReadFileText("/proc/" + std::to_string(miner->pid) + "/stat"));
                 std::string field;
                 std::uint64_t user = 0, system = 0;
                 for (int i = 1; i <= 15 && stat >> field; ++i) {
                     if (i == 14) user = std::stoull(field);
                     if (i == 15) system = std::stoull(field);
                 }
                 return user + system;
             };
             const std::uint64_t before = ticks();
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             // Waits for processor time, not for elapsed time, and allows 60 seconds for it, so a
             // busy machine makes the test slower but doesn't make it fail early.
             while (ticks() - before < 10 && std::chrono::steady_clock::now() < deadline) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             EXPECT_GE(ticks() - before, 10u) << "the spinning threads ran less than 100 ms in 60 s";
             ASSERT_TRUE(PlayOne(R"({"do":"stop","process":"miner"})").ok);
         }},
        {"InjectedCode once another process created a thread in it", [&] { Put("f.txt", "0123"); },
         R"({"do":"start","process":"victim"}
{"do":"write","process":"victim","path":"C:\\Users\\Public\\Documents\\f.txt","text":"a"}
{"do":"remote-thread",P,"target":"victim"}
{"do":"write","process":"victim","path":"C:\\Users\\Public\\Documents\\f.txt","text":"b","flags":16}
{"do":"volume-write","process":"victim","volume":"C:"})",
         [&](const auto&) {
             const auto writes = Sent<Api::FileWriteNotification>();
             ASSERT_EQ(writes.size(), 2u);
             EXPECT_EQ(writes[0].operationFlags, OperationFlag::kUntrustedProcess);
             // The flag appears only after the remote thread, and the 16 given in the step is
             // added to the engine's own bits instead of replacing them. The volume write shows
             // that other kinds of change carry the flag as well.
             EXPECT_EQ(writes[1].operationFlags,
                       OperationFlag::kUntrustedProcess | OperationFlag::kInjectedCode | 16u);
             EXPECT_EQ(Sent<Api::DirectVolumeWriteNotification>().at(0).operationFlags,
                       OperationFlag::kUntrustedProcess | OperationFlag::kInjectedCode);
             EXPECT_EQ(Get("f.txt"), "b123");
         }},
        {"UntrustedProcess from the trust a session set", [&] { Put("f.txt", "0123"); },
         R"({"do":"start","process":"marked"}
{"do":"start","process":"trusted"}
{"do":"start","process":"injected"})",
         [&](const auto&) {
             const auto idOf = [&](const char* name) { return world.Processes().Find(name)->id; };
             SetTrust(idOf("marked"), TrustStatus::kBlackListed);
             SetTrust(idOf("trusted"), TrustStatus::kWhiteListed);
             SetTrust(idOf("injected"), TrustStatus::kTrackedOnly);
             // The starts were played by the row's lines; they are dropped here so that the list
             // below holds only what the next steps cause.
             notifier.Clear();
             const auto played = Play(R"({"do":"write","process":"marked","path":"C:\\Users\\Public\\Documents\\f.txt","text":"m"}
{"do":"create","process":"marked","path":"C:\\Users\\Public\\Documents\\n.txt","text":"new"}
{"do":"rename","process":"marked","path":"C:\\Users\\Public\\Documents\\n.txt","to":"C:\\Users\\Public\\Documents\\o.txt"}
{"do":"delete","process":"marked","path":"C:\\Users\\Public\\Documents\\o.txt"}
{"do":"write","process":"trusted","path":"C:\\Users\\Public\\Documents\\f.txt","text":"t"}
{"do":"remote-thread","process":"attacker","target":"injected"}
{"do":"write","process":"injected","path":"C:\\Users\\Public\\Documents\\f.txt","text":"i","offset":1})");
             for (const StepReport& report : played) {
                 EXPECT_TRUE(report.ok) << report.text;
             }
             // Collects the flags of each notification that has such a field, in the order sent.
             std::vector<std::uint32_t> flags;
             for (const auto& sent : notifier.Sent()) {
                 std::visit([&](const auto& fields) {
                     if constexpr (requires { fields.operationFlags; }) {
                         flags.push_back(fields.operationFlags);
                     }
                 }, sent->notification);
             }
             // marked: write, create, rename, delete; trusted: nothing; injected: its write.
             EXPECT_EQ(flags, (std::vector<std::uint32_t>{1, 1, 1, 1, 3}));
             // From 0123 the writes give m123, then t123, and last ti23 by the one at offset 1.
             // The file therefore shows the write that was not told to the session too.
             EXPECT_EQ(Get("f.txt"), "ti23");
         }},
        {"a delete of a protected file, denied",
         [&] {
             Put("keep.cfg", "settings");
             answer(0);
         },
         deleteSettings,
         [&](const auto& reports) {
             // The question comes before the delete, so after a denial the file is untouched, no
             // delete is told and the report names the session that refused. The write tried next
             // is denied in the same way.
             EXPECT_NE(reports.at(0).text.find("failed: access denied by session " + session), std::string::npos)
                 << reports.at(0).text;
             EXPECT_EQ(Get("keep.cfg"), "settings");
             settingsAsked();
             EXPECT_TRUE(Sent<Api::FileDeleteNotification>().empty());
             const StepReport write = PlayOne(R"({"do":"write","process":"attacker","path":"C:\\Users\\Public\\Documents\\keep.cfg","text":"X"})");
             EXPECT_FALSE(write.ok);
             EXPECT_EQ(Get("keep.cfg"), "settings");
             EXPECT_TRUE(ModifiedBy(world.Processes().Find("attacker")->pid).empty());
         },
         false},
        {"a delete of a protected file, allowed",
         [&] {
             Put("keep.cfg", "settings");
             answer(1);
         },
         deleteSettings,
         [&](const auto& reports) {
             EXPECT_NE(reports.at(0).text.find("asked 1 session: allowed"), std::string::npos) << reports.at(0).text;
             EXPECT_EQ(Get("keep.cfg"), std::nullopt);
             settingsAsked();
             EXPECT_EQ(Sent<Api::FileDeleteNotification>().size(), 1u);
         }},
        {"a delete of a protected file, unanswered",
         [&] {
             Put("keep.cfg", "settings");
             answer(std::nullopt);
         },
         deleteSettings,
         [&](const auto& reports) {
             // No reply counts as permission: the delete goes through, and only the report shows
             // that the question stayed unanswered.
             EXPECT_NE(reports.at(0).text.find("FileAccess -> no reply"), std::string::npos) << reports.at(0).text;
             EXPECT_EQ(Get("keep.cfg"), std::nullopt);
             settingsAsked();
         }},
        {"a registry value change, denied", [&] { answer(0); },
         R"({"do":"ask-registry",P,"operation":"set-value","key":"HKLM\\SOFTWARE\\Guarded","value":"v","type":1,"size":4})",
         [&](const auto& reports) {
             EXPECT_NE(reports.at(0).text.find("failed: access denied by session " + session), std::string::npos)
                 << reports.at(0).text;
         },
         false},
        {"mkdir, rename and rmdir of a folder", [] {},
         R"({"do":"mkdir",P,"path":"C:\\Users\\Public\\Documents\\sub"}
{"do":"create",P,"path":"C:\\Users\\Public\\Documents\\sub\\a.txt","text":"a"}
{"do":"rename",P,"path":"C:\\Users\\Public\\Documents\\sub","to":"C:\\Users\\Public\\Documents\\moved"}
{"do":"delete",P,"path":"C:\\Users\\Public\\Documents\\moved\\a.txt"}
{"do":"rmdir",P,"path":"C:\\Users\\Public\\Documents\\moved"})",
         [&](const auto& reports) {
             EXPECT_FALSE(std::filesystem::exists(docs / "sub"));
             EXPECT_FALSE(std::filesystem::exists(docs / "moved"));
             // Folders are told with the same types as files: mkdir as a create, rmdir as a
             // delete. Hence there are two of each here, and the rename of the folder is a single
             // notification that doesn't list the file inside.
             const auto created = Sent<Api::FileCreateNotification>();
             ASSERT_EQ(created.size(), 2u);
             EXPECT_EQ(created[0].path, u"\\Users\\Public\\Documents\\sub");
             const auto renamed = Sent<Api::FileRenameNotification>();
             ASSERT_EQ(renamed.size(), 1u);
             EXPECT_EQ(renamed[0].oldPath, u"\\Users\\Public\\Documents\\sub");
             EXPECT_EQ(renamed[0].newPath, u"\\Users\\Public\\Documents\\moved");
             const auto deleted = Sent<Api::FileDeleteNotification>();
             ASSERT_EQ(deleted.size(), 2u);
             EXPECT_EQ(deleted[1].path, u"\\Users\\Public\\Documents\\moved");
             EXPECT_EQ(deleted[1].operationFlags, OperationFlag::kUntrustedProcess);
             EXPECT_NE(reports.at(2).text.find("folder to C:\\Users\\Public\\Documents\\moved"), std::string::npos)
                 << reports.at(2).text;
             // A folder that is not empty stays; a file is not a folder.
             std::filesystem::create_directories(docs / "full");
             Put("full/x.txt", "x");
             EXPECT_FALSE(PlayOne(R"({"do":"rmdir","process":"attacker","path":"C:\\Users\\Public\\Documents\\full"})").ok);
             EXPECT_FALSE(PlayOne(R"({"do":"rmdir","process":"attacker","path":"C:\\Users\\Public\\Documents\\full\\x.txt"})").ok);
             EXPECT_FALSE(PlayOne(R"({"do":"mkdir","process":"attacker","path":"C:\\Users\\Public\\Documents\\full"})").ok);
             EXPECT_TRUE(std::filesystem::exists(docs / "full" / "x.txt"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty function brings back the default reply, so an answer set by one row can't reach
        // the next. Ending the processes frees their names, and StartAttacker also clears the
        // record.
        notifier.SetReply(nullptr);
        world.Processes().EndAll();
        StartAttacker();
        row.prepare();
        std::string lines = row.lines;
        // Replaces each ",P," in turn. The text put in doesn't contain the mark itself, so the
        // search comes to an end.
        for (std::size_t at; (at = lines.find(",P,")) != std::string::npos;) {
            lines.replace(at, 3, R"(,"process":"attacker",)");
        }
        const auto reports = Play(lines);
        for (const StepReport& report : reports) {
            // A row expects either success or failure from all of its steps. Whatever should turn
            // out differently is played by the row's own check.
            EXPECT_EQ(report.ok, row.played) << report.text;
        }
        row.check(reports);
    }
}

}  // namespace

namespace {

// Waits until the process is in the state wanted (30 s at most).
void AwaitProcess(ScenarioWorld& world, const std::string& name, const std::function<bool(const StartedProcess&)>& wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto process = world.Processes().Find(name);
        // Each look takes a fresh copy of the record, because it is updated elsewhere. A name the
        // world doesn't know ends the wait without a failure, so the caller must check what it
        // finds.
        if (!process || wanted(*process)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "process \"" << name << "\" did not reach the state wanted within 30 s";
}

}  // namespace

TEST(ProcessRecordLine, GivesADashForWhatDidNotHappen)
{
    // The timelines are filled by hand, so the line and the description are tested without any
    // process. An optional that was never set is printed as a dash, while 0 is a real time:
    // first_change_ms=0 means a change at the very start.
    ProcessTimeline killed;
    killed.firstChangeMs = 15;
    killed.stoppedMs = 146;
    killed.endedMs = 151;
    killed.changes = 7;
    killed.changesBeforeStop = 7;
    killed.endedBy = ProcessEnd::Outside;
    killed.signal = 9;
    ProcessTimeline exited;
    exited.endedMs = 3;
    exited.endedBy = ProcessEnd::Itself;
    exited.exitStatus = 2;
    // It ended by signal 9 like the first one, but it was the scenario that sent it, so the
    // description says that and leaves out the signal. The exit status is printed only for a
    // process that ended by itself.
    ProcessTimeline stopped;
    stopped.firstChangeMs = 0;
    stopped.changes = 100;
    stopped.changesBeforeStop = 100;
    stopped.endedMs = 2315;
    stopped.endedBy = ProcessEnd::Scenario;
    stopped.signal = 9;
    const struct {
        ProcessTimeline timeline;
        std::string line;
        std::string end;
    } cases[] = {
        {killed,
         "process attacker: pid=4242 changes=7 changes_before_stop=7 first_change_ms=15 stopped_ms=146 ended_ms=151 "
         "ended_by=outside signal=9",
         "was ended from outside (signal 9)"},
        {exited,
         "process attacker: pid=4242 changes=0 changes_before_stop=0 first_change_ms=- stopped_ms=- ended_ms=3 "
         "ended_by=itself signal=- exit_status=2",
         "ended by itself (exit status 2)"},
        {stopped,
         "process attacker: pid=4242 changes=100 changes_before_stop=100 first_change_ms=0 stopped_ms=- ended_ms=2315 "
         "ended_by=scenario signal=9",
         "was stopped by the scenario"},
        {ProcessTimeline{},
         "process attacker: pid=4242 changes=0 changes_before_stop=0 first_change_ms=- stopped_ms=- ended_ms=- "
         "ended_by=- signal=-",
         "was ended from outside"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(ProcessRecordLine("attacker", 4242, test.timeline), test.line);
        EXPECT_EQ(DescribeEnd(test.timeline), test.end);
    }
}

// A process that ends other than by a stop step is reported to the sessions as ended, and a
// later step acting for it is not played.
TEST_F(ScenarioPlay, AProcessEndedOtherThanByAStopStepIsReportedAndNotActedFor)
{
    const struct {
        const char* name;
        std::string start;  // the start step's fields after "process"
        int signal;         // sent from outside; 0: the program exits by itself
        std::string end;
        ProcessEnd endedBy;
    } cases[] = {
        {"killed", "", SIGKILL, "was ended from outside (signal 9)", ProcessEnd::Outside},
        {"terminated", "", SIGTERM, "was ended from outside (signal 15)", ProcessEnd::Outside},
        {"exited", R"(,"program":"/bin/sh","arguments":["-c","exit 3"])", 0, "ended by itself (exit status 3)",
         ProcessEnd::Itself},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        notifier.Clear();
        // The row's fields are added after the process name. The name can be used again in each
        // row because the process of the row before has ended.
        ASSERT_TRUE(PlayOne(R"({"do":"start","process":"attacker")" + test.start + "}").ok);
        const pid_t pid = world.Processes().Find("attacker")->pid;
        const std::uint64_t id = world.Processes().Find("attacker")->id;
        if (test.signal != 0) {
            ASSERT_EQ(::kill(pid, test.signal), 0);
        }
        // Waits until the world has noted the end, so the step below meets a process known to have
        // ended and its text can tell how.
        AwaitProcess(world, "attacker", [](const StartedProcess& process) { return !process.running; });

        const StepReport report = PlayOne(R"({"do":"write","process":"attacker","text":"x",)" + kFile + "}");
        EXPECT_FALSE(report.ok);
        EXPECT_TRUE(report.notPlayed);
        EXPECT_EQ(report.endedProcess, "attacker");
        EXPECT_EQ(report.text, "line 1: write C:\\Users\\Public\\Documents\\f.txt by attacker (pid " +
                                   std::to_string(pid) + "): not played: process \"attacker\" " + test.end);
        EXPECT_FALSE(Get("f.txt"));

        // Reported once, whichever thread noticed the end first.
        for (int i = 0; i < 30000 && Sent<Api::ProcessDeleteNotification>().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(Sent<Api::ProcessDeleteNotification>().empty()) << "its end was not reported within 30 s";
        ASSERT_EQ(Sent<Api::ProcessDeleteNotification>().size(), 1u);
        EXPECT_EQ(Sent<Api::ProcessDeleteNotification>()[0].processId, id);
        const ProcessTimeline timeline = world.Processes().Find("attacker")->timeline;
        EXPECT_EQ(timeline.endedBy, test.endedBy);
        // Signal and exit status exclude each other: a killed process has the first, one that
        // exits has the second, 3 from "exit 3".
        EXPECT_EQ(timeline.signal, test.signal != 0 ? std::optional<int>(test.signal) : std::nullopt);
        EXPECT_EQ(timeline.exitStatus, test.signal == 0 ? std::optional<int>(3) : std::nullopt);
        EXPECT_TRUE(timeline.endedMs.has_value());
        EXPECT_EQ(timeline.changes, 0u);
    }
}

// A stopped process changes nothing: its step waits until it continues, or is not played once
// it is ended while stopped. The record keeps the first stop and the changes made before it.
TEST_F(ScenarioPlay, AStoppedProcessActsOnlyOnceItContinues)
{
    Put("a.txt", "plain");
    Put("b.txt", "origin");
    // The cast keeps the lower 32 bits of the id, and these are the pid: an id of (1000 << 32) |
    // 42 gives 42.
    const pid_t pid = static_cast<pid_t>(StartAttacker());
    ASSERT_TRUE(PlayOne(R"({"do":"write","process":"attacker","text":"first","path":"C:\\Users\\Public\\Documents\\a.txt"})").ok);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // The stop must have been noted before the second write is played. Otherwise that write could
    // still count among the changes made before the stop.
    AwaitProcess(world, "attacker", [](const StartedProcess& process) { return process.stopped; });

    StepOnItsOwnThread second(world, watched,
                              R"({"do":"write","process":"attacker","text":"second","path":"C:\\Users\\Public\\Documents\\b.txt"})");
    EXPECT_TRUE(second.AwaitWaiting()) << "the step did not wait on the stopped process within 30 s";
    EXPECT_EQ(Get("b.txt"), "origin");
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    const StepReport played = second.Finish();
    EXPECT_TRUE(played.ok) << played.text;
    EXPECT_EQ(Get("b.txt"), "second");

    ProcessTimeline timeline = world.Processes().Find("attacker")->timeline;
    EXPECT_EQ(timeline.changes, 2u);
    // One of the two changes came before the stop. The second was asked for during it but made
    // after the continue, and it is counted by the time at which it was made.
    EXPECT_EQ(timeline.changesBeforeStop, 1u);
    ASSERT_TRUE(timeline.firstChangeMs && timeline.stoppedMs);
    EXPECT_LE(*timeline.firstChangeMs, *timeline.stoppedMs);
    EXPECT_FALSE(timeline.endedMs);
    // Kept to show below that a second stop doesn't overwrite the time of the first.
    const std::uint64_t firstStop = *timeline.stoppedMs;

    // Stopped again, then ended while its step waits: the step is not played.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    AwaitProcess(world, "attacker", [](const StartedProcess& process) { return process.stopped; });
    StepOnItsOwnThread deleting(world, watched,
                                R"({"do":"delete","process":"attacker","path":"C:\\Users\\Public\\Documents\\a.txt"})");
    EXPECT_TRUE(deleting.AwaitWaiting()) << "the step did not wait on the stopped process within 30 s";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const StepReport third = deleting.Finish();
    EXPECT_TRUE(third.notPlayed) << third.text;
    EXPECT_NE(third.text.find("delete C:\\Users\\Public\\Documents\\a.txt by attacker (pid " + std::to_string(pid) +
                              "): not played: process \"attacker\" was ended from outside (signal 9)"),
              std::string::npos)
        << third.text;
    EXPECT_EQ(Get("a.txt"), "first");
    timeline = world.Processes().Find("attacker")->timeline;
    EXPECT_EQ(timeline.stoppedMs, firstStop);
    // The delete was never carried out, so the count stays at 2 and a.txt keeps its content.
    EXPECT_EQ(timeline.changes, 2u);
    EXPECT_EQ(timeline.endedBy, ProcessEnd::Outside);
    EXPECT_EQ(timeline.signal, SIGKILL);
}

namespace ScenarioPlayerTests {

// A tracer of one thread, in a process of its own, holding the thread as the driver API library
// holds an injected thread it suspends alone (seized and interrupted), until Release.
class ThreadTracer {
public:
    // Starts a child process that traces the thread and reports over a pipe whether it succeeded;
    // a second pipe tells it when to let go. The constructor returns only after that report, so
    // Held is final from then on. If a pipe can't be made, held_ stays false, and the tests skip.
    explicit ThreadTracer(pid_t thread)
    {
        int toTracer[2];
        int fromTracer[2];
        if (::pipe(toTracer) != 0 || ::pipe(fromTracer) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            char held = 0;
            // PTRACE_SEIZE attaches without stopping the thread, PTRACE_INTERRUPT stops it, and
            // waitpid confirms the stop. __WALL is needed because the thread is not a child of the
            // tracer's own making. If one call fails, held stays 0; the usual cause is a missing
            // right to trace.
            if (::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) == 0 &&
                ::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) == 0 &&
                ::waitpid(thread, nullptr, __WALL) == thread) {
                held = 1;
            }
            (void)!::write(fromTracer[1], &held, 1);
            // Blocks in the read until Release writes a byte. Then the thread is detached and runs
            // on. The child leaves by _exit, so it runs none of the test program's cleanup.
            char release = 0;
            (void)!::read(toTracer[0], &release, 1);
            ::ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
            ::_exit(0);
        }
        ::close(toTracer[0]);
        ::close(fromTracer[1]);
        release_ = toTracer[1];
        char held = 0;
        // The read waits for the child's single byte. A child that died before sending it counts
        // as not holding, because the other end was closed just before and the read then returns
        // 0.
        held_ = ::read(fromTracer[0], &held, 1) == 1 && held == 1;
        ::close(fromTracer[0]);
    }
    ~ThreadTracer() { Release(); }

    bool Held() const { return held_; }
    // Waits for the tracer to end, so the thread is certainly detached when this returns. Both
    // members are set to -1, which makes a second call, such as the one in the destructor, do
    // nothing.
    void Release()
    {
        if (release_ >= 0) {
            (void)!::write(release_, "x", 1);
            ::close(release_);
            release_ = -1;
        }
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// A tracer holding the one thread of the host; nothing when this user may not trace it.
std::unique_ptr<ThreadTracer> HoldTheInjectedThread(const std::optional<StartedProcess>& host)
{
    if (!host || host->threads.size() != 1) {
        ADD_FAILURE() << "no host with one injected thread";
        return nullptr;
    }
    auto tracer = std::make_unique<ThreadTracer>(static_cast<pid_t>(host->threads.front()));
    // When the hold failed the tracer is destroyed on return, and its destructor still collects
    // the child.
    return tracer->Held() ? std::move(tracer) : nullptr;
}

}  // namespace ScenarioPlayerTests

TEST_F(ScenarioPlay, AProcessWhoseInjectedThreadIsHeldActsOnlyOnceItIsLetGo)
{
    Put("a.txt", "plain");
    Put("b.txt", "origin");
    ASSERT_TRUE(PlayOne(R"({"do":"start","process":"host","threads":1})").ok);
    ASSERT_TRUE(PlayOne(R"({"do":"start","process":"injector"})").ok);
    ASSERT_TRUE(PlayOne(R"({"do":"remote-thread","process":"injector","target":"host","thread":"host#1"})").ok);
    // Made before the hold, this is the one change that may later count as made before a stop.
    ASSERT_TRUE(PlayOne(R"({"do":"write","process":"host","text":"first","flags":3,"path":"C:\\Users\\Public\\Documents\\a.txt"})").ok);
    const auto host = world.Processes().Find("host");
    ASSERT_TRUE(host && host->threads.size() == 1);

    ScenarioPlayerTests::ThreadTracer tracer(static_cast<pid_t>(host->threads.front()));
    if (!tracer.Held()) {
        GTEST_SKIP() << "this user may not trace the scenario's threads";
    }
    std::atomic<bool> released{false};
    std::atomic<bool> playedBeforeRelease{false};
    StepReport second;
    // The step runs on a thread of its own because PlayOne returns only after the hold is over. It
    // notes whether it came back before the release was announced.
    std::thread player([&] {
        second = PlayOne(R"({"do":"write","process":"host","text":"second","flags":3,"path":"C:\\Users\\Public\\Documents\\b.txt"})");
        playedBeforeRelease = !released;
    });
    // Waits until the player has really met the hold. Checking the file any earlier would prove
    // nothing, as the step might not have begun.
    EXPECT_TRUE(watched.AwaitHeldSeen(std::chrono::seconds(30))) << "the player did not find the host held within 30 s";
    EXPECT_EQ(Get("b.txt"), "origin");
    // Set before the tracer lets go. In the other order a step that ended quickly after the
    // release could be taken for one that played too early.
    released = true;
    tracer.Release();
    player.join();
    EXPECT_TRUE(second.ok) << second.text;
    EXPECT_FALSE(playedBeforeRelease);
    EXPECT_EQ(Get("b.txt"), "second");
    const ProcessTimeline timeline = world.Processes().Find("host")->timeline;
    EXPECT_EQ(timeline.changes, 2u);
    // Only one of two changes is counted before the stop, so holding the injected thread is
    // recorded like a stop of the process.
    EXPECT_EQ(timeline.changesBeforeStop, 1u) << "the change after the hold comes after a stop";
}

// A process killed while a tracer holds its injected thread cannot be collected until the tracer
// lets that thread go, yet it acts no more: its next step is not played, and its end is reported.
TEST_F(ScenarioPlay, AProcessKilledWhileItsInjectedThreadIsHeldActsNoMore)
{
    Put("b.txt", "origin");
    const auto host = StartHostWithInjectedThread();
    const auto tracer = ScenarioPlayerTests::HoldTheInjectedThread(host);
    if (!tracer) {
        GTEST_SKIP() << "this user may not trace the scenario's threads";
    }
    StepReport step;
    std::thread player([&] {
        step = PlayOne(R"({"do":"write","process":"host","text":"second","flags":3,"path":"C:\\Users\\Public\\Documents\\b.txt"})");
    });
    EXPECT_TRUE(watched.AwaitHeldSeen(std::chrono::seconds(30))) << "the player did not find the host held within 30 s";
    // Sent while the step waits on the hold, so it is the waiting player that has to notice the
    // end. Waiting for the process to be collected would not do, as the tracer prevents that.
    ASSERT_EQ(::kill(host->pid, SIGKILL), 0);
    player.join();  // the tracer still holds the thread: the process is not collected yet
    EXPECT_TRUE(step.notPlayed) << step.text;
    EXPECT_NE(step.text.find("not played: process \"host\" was ended from outside (signal 9)"), std::string::npos)
        << step.text;
    EXPECT_EQ(Get("b.txt"), "origin");
    const auto ended = world.Processes().Find("host");
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->running);
    // The only write was not played, so no change is counted for the host.
    EXPECT_EQ(ended->timeline.changes, 0u);
    for (int i = 0; i < 5000 && Sent<Api::ProcessDeleteNotification>().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Sent<Api::ProcessDeleteNotification>().size(), 1u) << "its end is reported once";
    // Let go, it is collected (no child of this test ends after it).
    tracer->Release();
    const std::string folder = "/proc/" + std::to_string(host->pid);
    for (int i = 0; i < 5000 && std::filesystem::exists(folder); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(std::filesystem::exists(folder)) << "collected once the tracer let its thread go";
}

// A step that waits on a held injected thread gives up the turn it shares with other scenarios
// meanwhile (so another may play), and plays on only once it has the turn back.
TEST_F(ScenarioPlay, AStepWaitingOnAHeldThreadGivesItsTurnUpMeanwhile)
{
    Put("b.txt", "origin");
    const auto host = StartHostWithInjectedThread();
    const auto tracer = ScenarioPlayerTests::HoldTheInjectedThread(host);
    if (!tracer) {
        GTEST_SKIP() << "this user may not trace the scenario's threads";
    }
    const ParseOutcome parsed = ParseScenario(
        R"({"do":"write","process":"host","text":"second","flags":3,"path":"C:\\Users\\Public\\Documents\\b.txt"})");
    ASSERT_FALSE(parsed.error);

    // A timed mutex is needed because the test tries for the turn with a limit instead of
    // blocking.
    std::timed_mutex turn;
    std::atomic<bool> playerHasTheTurn{false};
    std::atomic<bool> otherHasTheTurn{false};
    std::atomic<bool> playedInTheOthersTurn{false};
    std::atomic<bool> playedWithItsTurn{false};
    StepReport step;
    std::thread player([&] {
        std::unique_lock mine(turn);
        playerHasTheTurn = true;
        ScenarioPlayer playing(world, driver);
        playing.ShareTurn(mine);
        step = playing.PlayStep(parsed.script.steps.front());
        // Read right after the step, while the player's lock is still alive. The flag must be down
        // by then, and the lock must be owned again.
        playedInTheOthersTurn = otherHasTheTurn.load();
        playedWithItsTurn = mine.owns_lock();
    });
    // Without this the test could take the turn before the player has it and would then see a free
    // turn that nobody gave up.
    while (!playerHasTheTurn) {
        std::this_thread::yield();
    }
    // Another scenario takes the turn while the step waits, and keeps it past the release.
    std::unique_lock other(turn, std::defer_lock);
    // Tries for up to about five seconds. Getting the turn means that the step has given it up,
    // because the player's lock is otherwise held until its thread ends.
    for (int i = 0; i < 5000 && !other.owns_lock(); ++i) {
        (void)other.try_lock_for(std::chrono::milliseconds(1));
    }
    otherHasTheTurn = other.owns_lock();
    EXPECT_TRUE(otherHasTheTurn) << "the turn was kept while the step waited";
    tracer->Release();
    // The thread is free again, but the test still has the turn, so the step must not have written
    // yet.
    EXPECT_EQ(Get("b.txt"), "origin");
    // Lowered before the turn is given back. Otherwise a player that goes on at once could still
    // read the flag as true.
    otherHasTheTurn = false;
    if (other.owns_lock()) {
        other.unlock();
    }
    player.join();
    EXPECT_TRUE(step.ok) << step.text;
    EXPECT_FALSE(playedInTheOthersTurn);
    EXPECT_TRUE(playedWithItsTurn);
    EXPECT_EQ(Get("b.txt"), "second");
}

TEST_F(ScenarioPlay, NoStepReachesTheSnapshotStoreEvenWhereHostFilesAreAllowed)
{
    Put("a.txt", "plain");
    StartAttacker();
    ASSERT_TRUE(PlayOne(R"({"do":"write","process":"attacker","text":"X","path":"C:\\Users\\Public\\Documents\\a.txt"})").ok);
    // Takes the path of the kept copy from the engine's own record: the first session, its first
    // process and that process's first file.
    const std::filesystem::path copy = engine.Sessions().front().modifiedFiles.front().second.front().before.copy;
    ASSERT_TRUE(std::filesystem::exists(copy));
    world.SetHostFiles(HostFiles::Allowed);
    // Turns a host path into a scenario path: Z: stands for the host's root, and each slash
    // becomes a backslash, doubled for JSON. /tmp/a becomes Z:\\tmp\\a.
    const auto hostPath = [](const std::filesystem::path& native) {
        std::string path = "Z:" + native.string();
        std::string escaped;
        for (const char c : path) {
            escaped += c == '/' ? std::string("\\\\") : std::string(1, c);
        }
        return escaped;
    };
    const std::string store = hostPath(root.Path() / "driver_sim");
    // The four ways tried are changing the copy, deleting it, putting a new file beside it and
    // renaming the folder above it. The last would move the copies without naming any of them.
    const std::string steps[] = {
        R"({"do":"overwrite","process":"attacker","text":"forged","path":")" + hostPath(copy) + "\"}",
        R"({"do":"delete","process":"attacker","path":")" + hostPath(copy) + "\"}",
        R"({"do":"create","process":"attacker","text":"x","path":")" + hostPath(copy.parent_path() / "9.snapshot") + "\"}",
        R"({"do":"rename","process":"attacker","path":")" + store + R"(","to":")" + store + ".moved\"}",
    };
    for (const std::string& step : steps) {
        const StepReport report = PlayOne(step);
        EXPECT_FALSE(report.ok) << step;
        EXPECT_NE(report.text.find("lies in the driver's snapshot store"), std::string::npos) << report.text;
    }
    // The first write is still in place, X over the p of plain, so the restore has something to
    // undo. That it brings back "plain" shows the copy came through the four steps unchanged.
    EXPECT_EQ(Get("a.txt"), "Xlain");
    ASSERT_TRUE(PlayOne(R"({"do":"restore","process":"attacker"})").ok);
    EXPECT_EQ(Get("a.txt"), "plain");
}
