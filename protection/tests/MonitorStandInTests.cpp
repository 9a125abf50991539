// The driver callbacks over the real libvardeno_driver_api.so and the driver stand-in run in this
// process: the stand-in sends each notification, the library calls the table the monitor built,
// and the test reads what the handlers received, the log lines and the answers the stand-in got.

#include "common/testing/ChildProcess.h"
#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/RunCommand.h"
#include "platform/accounts/AccountTable.h"
#include "platform/process/DriverProcessId.h"
#include "kernel/win/vardeno/sim/DriverStandIn.h"
#include "protection/driver/VardenoAPI.h"
#include "protection/monitor/windows/DriverCallbacks.h"
#include "protection/session/Session.h"
#include "protection/tests/DriverStandIn.h"
#include "protection/tests/MonitorRig.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protection;
using namespace Morvane::Dravik::Tervalis::Protection::Testing;
namespace Sim = Morvane::Platform::DriverSim;
namespace Api = Morvane::Kernel::Vardeno::Driver::Api;
using Lines = std::vector<std::string>;

namespace {

// Evil is the internal id of the cached process; its system-wide id is 4243, so a mix-up of the
// two kinds shows in the results. Unknown is never put in the process cache. Peer and Stranger are
// connection ids, both registered with the driver in SetUp, but only Peer's SID gets an account.
constexpr std::uint64_t Evil = 4242;
constexpr std::uint64_t Unknown = 999;
constexpr std::uint64_t Peer = 77;
constexpr std::uint64_t Stranger = 78;
// The record as the log lines print it for the process cached in SetUp. The lines about a refused
// or restricted access put EvilHash after it in angle brackets.
const std::string EvilRecord = "[4242 (internal), 4243 (system-wide), \"C:\\Tools\\evil.exe\"]";
// The twenty hash bytes 1 to 20 of SetUp as upper-case hexadecimal, so the last byte, 20, reads
// 14.
const std::string EvilHash = "0102030405060708090A0B0C0D0E0F1011121314";
// Notifications carry the device name and a path relative to it. The expected lines and handler
// arguments show C: in its place, so "\Data\a.txt" on this volume has to arrive as
// "C:\Data\a.txt".
const std::u16string Volume = u"\\Device\\HarddiskVolume2";

// The span looks into the string's own storage and nothing is copied, so the string must outlive
// whatever holds the span.
std::span<const std::byte> BytesOf(const std::string& text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

// Takes the bytes by their count and not up to a terminator, so a wrong length handed to a handler
// shows in the compared text.
std::string Text(const FileEventData& data)
{
    return std::string(data.begin(), data.end());
}

std::string Utf8(const std::wstring& text)
{
    return Morvane::Platform::Text::WideToUtf8(text);
}

class MonitorStandIn : public Protection::Testing::DriverStandIn {
protected:
    // The order matters: the driver serves before the library is registered and wrapped, and the
    // monitor exists before the session starts, so its callbacks are in place for the first
    // notification. A failed ASSERT leaves this method early; GoogleTest then skips the test body
    // but still runs TearDown.
    void SetUp() override
    {
        Protection::Testing::DriverStandIn::SetUp();
        std::filesystem::create_directories(root_.Path() / "drives" / "C");
        ASSERT_EQ(driver_.Start(), 0u);
        RegisterLibrary(VARDENO_DRIVER_API_LIBRARY);
        api_ = std::make_shared<Windows::VardenoAPI>(library_);
        session_ = std::make_shared<Windows::Session>(api_);
        rig_ = std::make_unique<MonitorRig>(session_, api_);
        monitor_ = rig_->Make();
        // Set while the session has not been started yet, so that it starts with file protection
        // on.
        session_->SetFileProtectionEnabled(true);
        ASSERT_TRUE(session_->StartSession());

        // The cached process that most notifications name. Since it is in the collection,
        // callbacks can describe it without asking the driver for an id that belongs to no real
        // process.
        ProcessInfo evil;
        evil.internalId = InternalProcessId(Evil);
        evil.systemWideId = SystemWideProcessId(4243);
        evil.imagePath = L"C:\\Tools\\evil.exe";
        const std::uint8_t hash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
        evil.imageHash = Morvane::Dravik::Common::Sha1Hash(std::begin(hash), std::end(hash));
        evil.running = true;
        rig_->processes->AddProcess(evil);
        // A copy of the first record, so it shares the hash and the running state. Its system-wide
        // id is the pid of this test process, which makes the monitor take internal id 5555 for
        // the service itself: its accesses are allowed and no handler is asked.
        ProcessInfo service = evil;
        service.internalId = InternalProcessId(5555);
        service.systemWideId = SystemWideProcessId(static_cast<std::uint32_t>(::getpid()));
        service.imagePath = L"C:\\Program Files\\Morvane\\service.exe";
        rig_->processes->AddProcess(service);
        // Drops the two AddProcess calls made here, because some tests compare the whole list of
        // calls.
        rig_->processes->ClearCalls();

        // Gives Peer's SID an account, so it resolves to MORVANE-LAB\alice. The SID of Stranger is
        // left out on purpose, and its look-up fails.
        ASSERT_EQ(Morvane::Platform::Accounts::WriteAccount(L"S-1-5-21-1-2-3-1001", L"MORVANE-LAB", L"alice"), 0u);
        // The 2 is the address family, IPv4. A later test registers a peer with 17 there to get a
        // family that is not IP.
        driver_.Filter().AddNetworkConnection({Peer, u"S-1-5-21-1-2-3-1001", u"127.0.0.1", 445, 2, 0, 0});
        driver_.Filter().AddNetworkConnection({Stranger, u"S-1-5-21-9-9-9-404", u"127.0.0.1", 139, 2, 0, 0});
        RecordFileHandlers();
        // Last step, so that lines logged during the set-up do not appear in the first TakeLines
        // of a test.
        log_.Clear();
    }
    // Takes things down in the reverse order of their making. Handlers that a test installed refer
    // to locals of its body, which are gone by now, so the monitor is shut down before anything
    // else happens.
    void TearDown() override
    {
        // The monitor is null when SetUp stopped at a failed assertion before making it.
        if (monitor_) {
            monitor_->Shutdown();
        }
        // The monitor goes before the rig: its factories capture the rig, and the file monitor is
        // built over the rig's executors and vendor collection. The rig's processes pointer
        // dangles from here on, as the monitor owned that collection.
        monitor_.reset();
        rig_.reset();
        session_.reset();
        api_.reset();
        driver_.Stop();
        Protection::Testing::DriverStandIn::TearDown();
    }

    // The file monitor here is the real one, so a handler assigned through this reference is the
    // one the callbacks reach. The reference ends with the monitor.
    FileMonitorInterface& Files() { return monitor_->GetFileMonitor(); }

    // Sends the notification to the started session; the answers the stand-in received.
    std::vector<Sim::DriverReply> Send(const Api::Notification& notification)
    {
        {
            // Forgets the answers to earlier notifications, so the result holds those to this one
            // alone.
            std::lock_guard lock(mutex_);
            answers_.clear();
        }
        // Sent without holding the mutex, because the driver's result hook and Heard both lock it
        // while the notification is handled. Holding it here would deadlock. The answers are read
        // right after the call, so Broadcast has to return after they have come in.
        driver_.Filter().Broadcast(notification);
        std::lock_guard lock(mutex_);
        return answers_;
    }
    // For notifications that one started session must answer. With no answer the expectation
    // fails, and a default reply is returned so that the caller can go on without reading the
    // front of an empty list.
    Sim::DriverReply Answer(const Api::Notification& notification)
    {
        const auto answers = Send(notification);
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? Sim::DriverReply{} : answers.front();
    }

    // Handlers may run on a thread other than the test's, hence the lock around the shared list.
    void Heard(std::string call)
    {
        std::lock_guard lock(mutex_);
        heard_.push_back(std::move(call));
    }
    // Reads and empties the list under one lock, so a call is returned once and the next
    // comparison starts from nothing.
    Lines TakeHeard()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(heard_, {});
    }
    // The lines logged since the last call, each prefixed by its severity's initial.
    Lines TakeLines()
    {
        // Copies the records and then clears them in a second step. Call it when no notification
        // is being handled, or a line logged between the two steps is lost.
        Lines lines;
        for (const auto& record : log_.Records()) {
            // The message text alone is kept, so the expected lines carry no severity. A test that
            // cares about it asks the log for SeverityOf.
            lines.push_back(record.message);
        }
        log_.Clear();
        return lines;
    }

    // Each file handler describes its arguments as one line.
    void RecordFileHandlers()
    {
        // Covers the change events, with separate handlers for processes and connections. The
        // access and disk write handlers are not set here; the tests that need them install their
        // own.
        auto& files = Files();
        // Changes by a process are noted with the internal id, 4242 for Evil and not 4243.
        auto who = [](const ProcessInfo& process) { return std::to_string(process.internalId.Value()); };
        auto peer = [](const ConnectionInfo& connection) {
            return std::to_string(connection.connectionId) + "/" + (connection.hostName ? "host" : "nohost") + "/" +
                   (connection.accountName ? Utf8(*connection.accountName) : "--");
        };
        // The helpers who and peer are captured by value, since the handlers stay in use after
        // this function has returned.
        files.fileWriteHandler = [=, this](auto& path, auto& process, auto& previous, auto previousOffset,
                                           auto& change, auto changeOffset, bool mapped, auto& flags) {
            // Previous bytes come first, then the new ones, each with its own offset: "old!@16 NEW
            // bytes@20". The offsets differ in the test data, so swapped arguments would show.
            Heard("write " + Utf8(path) + " " + who(process) + " " + Text(previous) + "@" +
                  std::to_string(previousOffset) + " " + Text(change) + "@" + std::to_string(changeOffset) +
                  (mapped ? " mapped" : "") + " flags " + std::to_string(flags.Value()));
        };
        files.fileOverwriteHandler = [=, this](auto& path, auto& process, auto& previous, auto offset, auto& flags) {
            Heard("overwrite " + Utf8(path) + " " + who(process) + " " + Text(previous) + "@" + std::to_string(offset) +
                  " flags " + std::to_string(flags.Value()));
        };
        files.fileTruncateHandler = [=, this](auto& path, auto& process, auto& previous, auto offset, auto newSize,
                                              auto type, auto& flags) {
            // The type is printed as the unsigned 64-bit number it arrives as. A driver value of
            // 0xFFFFFFFF is taken as -1 and widened, so it reads 18446744073709551615.
            Heard("truncate " + Utf8(path) + " " + who(process) + " " + Text(previous) + "@" + std::to_string(offset) +
                  " size " + std::to_string(newSize) + " type " + std::to_string(type) + " flags " +
                  std::to_string(flags.Value()));
        };
        files.fileDeleteHandler = [=, this](auto& path, auto& process, auto& previous, auto offset, bool fullyRead,
                                            auto& flags) {
            Heard("delete " + Utf8(path) + " " + who(process) + " " + Text(previous) + "@" + std::to_string(offset) +
                  (fullyRead ? " fully read" : "") + " flags " + std::to_string(flags.Value()));
        };
        files.fileReplaceHandler = [=, this](auto& replaced, auto& replacing, auto& process, auto& previous,
                                             auto offset, bool fullyRead, auto& flags) {
            // The replaced file is named first here, while the notification lists the replacing
            // file first. The log line names the replaced file alone, so this text is what checks
            // the other path.
            Heard("replace " + Utf8(replaced) + " by " + Utf8(replacing) + " " + who(process) + " " + Text(previous) +
                  "@" + std::to_string(offset) + (fullyRead ? " fully read" : "") + " flags " +
                  std::to_string(flags.Value()));
        };
        files.fileRenameHandler = [=, this](auto& from, auto& to, auto& process, auto& flags) {
            Heard("rename " + Utf8(from) + " -> " + Utf8(to) + " " + who(process) + " flags " +
                  std::to_string(flags.Value()));
        };
        files.fileCreateHandler = [=, this](auto& path, auto& process, auto& flags) {
            Heard("create " + Utf8(path) + " " + who(process) + " flags " + std::to_string(flags.Value()));
        };
        files.connectionFileWriteHandler = [=, this](auto& path, auto& connection, auto& previous,
                                                     auto previousOffset, auto& change, auto changeOffset,
                                                     auto& flags) {
            Heard("connection write " + Utf8(path) + " " + peer(connection) + " " + Text(previous) + "@" +
                  std::to_string(previousOffset) + " " + Text(change) + "@" + std::to_string(changeOffset) +
                  " flags " + std::to_string(flags.Value()));
        };
        files.connectionFileOverwriteHandler = [=, this](auto& path, auto& connection, auto& previous, auto offset,
                                                         auto& flags) {
            Heard("connection overwrite " + Utf8(path) + " " + peer(connection) + " " + Text(previous) + "@" +
                  std::to_string(offset) + " flags " + std::to_string(flags.Value()));
        };
        files.connectionFileTruncateHandler = [=, this](auto& path, auto& connection, auto& previous, auto offset,
                                                        auto newSize, FileTruncateType type, auto& flags) {
            // Unlike the process handler, this one receives the enumeration and prints it as a
            // signed 32-bit number, so 0xFFFFFFFF reads -1.
            Heard("connection truncate " + Utf8(path) + " " + peer(connection) + " " + Text(previous) + "@" +
                  std::to_string(offset) + " size " + std::to_string(newSize) + " type " +
                  std::to_string(static_cast<std::int32_t>(type)) + " flags " + std::to_string(flags.Value()));
        };
        files.connectionFileReplaceHandler = [=, this](auto& replaced, auto& replacing, auto& connection,
                                                       auto& previous, auto offset, bool fullyRead, auto& flags) {
            Heard("connection replace " + Utf8(replaced) + " by " + Utf8(replacing) + " " + peer(connection) + " " +
                  Text(previous) + "@" + std::to_string(offset) + (fullyRead ? " fully read" : "") + " flags " +
                  std::to_string(flags.Value()));
        };
        files.connectionFileRenameHandler = [=, this](auto& from, auto& to, auto& connection, auto& flags) {
            Heard("connection rename " + Utf8(from) + " -> " + Utf8(to) + " " + peer(connection) + " flags " +
                  std::to_string(flags.Value()));
        };
    }

    Morvane::Testing::ScopedLogCapture log_;
    // Guards answers_ and heard_, which callback threads fill and the test thread reads. Some
    // tests lock it for their own locals as well. It is not recursive, so it must be free when
    // Send is called.
    std::mutex mutex_;
    std::vector<Sim::DriverReply> answers_;
    Lines heard_;
    // The simulated driver, not the base class of the same short name. Of its options just the
    // result hook is set; it stores the answer the library gave. The hook uses mutex_ and
    // answers_, so both are declared before it and outlive it.
    Sim::DriverStandIn driver_{Sim::DriverStandInOptions{
        {}, {},
        [this](const Sim::ConnectionKey&, const Api::Notification&, const Sim::NotificationResult& result) {
            std::lock_guard lock(mutex_);
            answers_.push_back(result.answer);
        },
        {},
        {}}};
    // Declared before the monitor, so that without an explicit reset the monitor would still be
    // destroyed first.
    std::unique_ptr<MonitorRig> rig_;
    std::unique_ptr<Windows::Monitor> monitor_;
};

// Data ranges over texts that outlive the notification.
Api::DataRange Range(std::uint64_t offset, const std::string& bytes)
{
    // The length is taken from the same string as the bytes, so the two cannot disagree.
    return {offset, static_cast<std::uint32_t>(bytes.size()), BytesOf(bytes)};
}

// Four bytes here and nine in Change: the lines for a write say "changing 9 bytes", those for an
// overwrite or truncate say 4. Both are namespace constants, so the ranges over them stay valid
// while a notification is handled.
const std::string Previous = "old!";
const std::string Change = "NEW bytes";

// Sends one notification per case and compares the complete log output and the complete handler
// call, so an extra line or a second call fails as well. The handler text carries the bytes and
// offsets that the log line leaves out or shows as an address.
TEST_F(MonitorStandIn, FileChangesReachTheHandlersWithTheirBytesFlagsAndLines)
{
    // Relative to the volume. Both paths appear in rename and replace, where their order is what
    // is being checked.
    const auto path = u"\\Data\\a.txt";
    const auto other = u"\\Data\\b.txt";
    const struct Case {
        const char* name;
        // The number after the path or paths tells who acts: 0 for a process, 1 for a connection,
        // with its id next. The flags come last. From 0x35 the handler gets 5, that is 1
        // (UntrustedProcess) and 4 (CreatedByInjectedCode), as the bits 0x10 and 0x20 are dropped;
        // 2 is InjectedCode and 8 is CreatedByUntrustedProcess.
        Api::Notification notification;
        std::string line;     // the announcement, in full
        std::string handled;  // what the handler heard; empty: nothing
    } cases[] = {
        {"write with flags 0x35", Api::FileWriteNotification{Volume, path, 0, Evil, Range(20, Change), Range(16, Previous), 0, 0x35},
         "[driver] Process  " + EvilRecord + " is changing 9 bytes at 20 to \"C:\\Data\\a.txt\" (previous data = @) "
         "with operation flags [ UntrustedProcess CreatedByInjectedCode ]",
         "write C:\\Data\\a.txt 4242 old!@16 NEW bytes@20 flags 5"},
        {"mapped change", Api::MappedFileChangeNotification{Volume, path, Evil, Range(0, Change), Range(0, Previous), 0},
         "[driver] Process  " + EvilRecord + " is changing 9 bytes at 0 to the mapping of \"C:\\Data\\a.txt\" "
         "(previous data = @) with operation flags [ ]",
         "write C:\\Data\\a.txt 4242 old!@0 NEW bytes@0 mapped flags 0"},
        {"overwrite", Api::FileOverwriteNotification{Volume, path, 0, Evil, Range(8, Previous), 0x2},
         "[driver] Process  " + EvilRecord + " is overwriting 4 bytes at 8 to \"C:\\Data\\a.txt\" (previous data = @) "
         "with operation flags [ InjectedCode ]",
         "overwrite C:\\Data\\a.txt 4242 old!@8 flags 2"},
        {"truncate type 1", Api::FileTruncateNotification{Volume, path, 0, Evil, 3, 1, Range(3, Previous), 0},
         "[driver] Process  " + EvilRecord + " is truncating 4 bytes at 3 to \"C:\\Data\\a.txt\" (previous data = @) "
         "with operation flags [ ], new file size of 3, truncate type of [ EndOfFile ]",
         "truncate C:\\Data\\a.txt 4242 old!@3 size 3 type 1 flags 0"},
        {"truncate type 2", Api::FileTruncateNotification{Volume, path, 0, Evil, 0, 2, Range(0, Previous), 0},
         "[driver] Process  " + EvilRecord + " is truncating 4 bytes at 0 to \"C:\\Data\\a.txt\" (previous data = @) "
         "with operation flags [ ], new file size of 0, truncate type of [ AllocationSize ]",
         "truncate C:\\Data\\a.txt 4242 old!@0 size 0 type 2 flags 0"},
        {"truncate type 0", Api::FileTruncateNotification{Volume, path, 0, Evil, 0, 0, Range(0, Previous), 0},
         "[driver] Process  " + EvilRecord + " is truncating 4 bytes at 0 to \"C:\\Data\\a.txt\" (previous data = @) "
         "with operation flags [ ], new file size of 0, truncate type of [ Invalid ]",
         "truncate C:\\Data\\a.txt 4242 old!@0 size 0 type 0 flags 0"},
        {"truncate type -1", Api::FileTruncateNotification{Volume, path, 0, Evil, 0, 0xFFFFFFFF, Range(0, Previous), 0},
         "[driver] Process  " + EvilRecord + " is truncating 4 bytes at 0 to \"C:\\Data\\a.txt\" (previous data = @) "
         "with operation flags [ ], new file size of 0, truncate type of [ Invalid ]",
         "truncate C:\\Data\\a.txt 4242 old!@0 size 0 type 18446744073709551615 flags 0"},
        {"delete after a full read", Api::FileDeleteNotification{Volume, path, 0, Evil, Range(0, Previous), 1, 1, 0},
         "[driver] Process  " + EvilRecord + " is deleting \"C:\\Data\\a.txt\" after fully reading it "
         "(previous data = @) with operation flags [ ]",
         "delete C:\\Data\\a.txt 4242 old!@0 fully read flags 0"},
        {"delete", Api::FileDeleteNotification{Volume, path, 0, Evil, Range(0, Previous), 1, 0, 0x8},
         "[driver] Process  " + EvilRecord + " is deleting \"C:\\Data\\a.txt\" (previous data = @) with operation "
         "flags [ CreatedByUntrustedProcess ]",
         "delete C:\\Data\\a.txt 4242 old!@0 flags 8"},
        {"replace", Api::FileReplaceNotification{Volume, other, path, 0, Evil, Range(0, Previous), 1, 0},
         "[driver] Process  " + EvilRecord + " is replacing \"C:\\Data\\a.txt\" after fully reading it "
         "(previous data = @) with operation flags [ ]",
         "replace C:\\Data\\a.txt by C:\\Data\\b.txt 4242 old!@0 fully read flags 0"},
        {"rename", Api::FileRenameNotification{Volume, path, other, 0, Evil, 0},
         "[driver] Process  " + EvilRecord + " is renaming \"C:\\Data\\a.txt\" to \"C:\\Data\\b.txt\" with operation "
         "flags [ ]",
         "rename C:\\Data\\a.txt -> C:\\Data\\b.txt 4242 flags 0"},
        {"create", Api::FileCreateNotification{{Volume, path, 0, Evil, 0x1}},
         "[driver] Process  " + EvilRecord + " is creating file \"C:\\Data\\a.txt\" with operation flags "
         "[ UntrustedProcess ]",
         "create C:\\Data\\a.txt 4242 flags 1"},
        {"unknown process", Api::FileCreateNotification{{Volume, path, 0, Unknown, 0x1}}, "", ""},
        {"connection write", Api::FileWriteNotification{Volume, path, 1, Peer, Range(1, Change), Range(1, Previous), 0, 0},
         "[driver] Connection  [77, S-1-5-21-1-2-3-1001 (SID)] is changing 9 bytes at 1 to \"C:\\Data\\a.txt\" "
         "(previous data = @) with operation flags [ ]",
         "connection write C:\\Data\\a.txt 77/host/MORVANE-LAB\\alice old!@1 NEW bytes@1 flags 0"},
        {"connection overwrite", Api::FileOverwriteNotification{Volume, path, 1, Peer, Range(0, Previous), 0},
         "[driver] Connection  [77, S-1-5-21-1-2-3-1001 (SID)] is overwriting 4 bytes at 0 to \"C:\\Data\\a.txt\" "
         "(previous data = @) with operation flags [ ]",
         "connection overwrite C:\\Data\\a.txt 77/host/MORVANE-LAB\\alice old!@0 flags 0"},
        {"connection truncate", Api::FileTruncateNotification{Volume, path, 1, Peer, 0, 0xFFFFFFFF, Range(0, Previous), 0},
         "[driver] Connection  [77, S-1-5-21-1-2-3-1001 (SID)] is truncating 4 bytes at 0 to \"C:\\Data\\a.txt\" "
         "(previous data = @) with operation flags [ ], new file size of 0, truncate type of [ Invalid ]",
         "connection truncate C:\\Data\\a.txt 77/host/MORVANE-LAB\\alice old!@0 size 0 type -1 flags 0"},
        {"connection replace", Api::FileReplaceNotification{Volume, other, path, 1, Peer, Range(0, Previous), 0, 0},
         "[driver] Connection  [77, S-1-5-21-1-2-3-1001 (SID)] is replacing \"C:\\Data\\a.txt\" (previous data = @) "
         "with operation flags [ ]",
         "connection replace C:\\Data\\a.txt by C:\\Data\\b.txt 77/host/MORVANE-LAB\\alice old!@0 flags 0"},
        {"connection rename", Api::FileRenameNotification{Volume, path, other, 1, Peer, 0},
         "[driver] Connection  [77, S-1-5-21-1-2-3-1001 (SID)] is renaming \"C:\\Data\\a.txt\" to "
         "\"C:\\Data\\b.txt\" with operation flags [ ]",
         "connection rename C:\\Data\\a.txt -> C:\\Data\\b.txt 77/host/MORVANE-LAB\\alice flags 0"},
    };
    for (const Case& c : cases) {
        Send(c.notification);
        Lines lines = TakeLines();
        // The address of the bytes changes with every message: checked for its form, then dropped.
        for (std::string& line : lines) {
            // Lines about a rename or a creation have no such part and are compared as they stand.
            const auto start = line.find("(previous data = ");
            if (start != std::string::npos) {
                // The searched text is 17 characters long and the address after it has 16 digits,
                // upper-case and padded. After the replacement the line reads "(previous data =
                // @)", as in the table.
                const auto digits = line.substr(start + 17, 16);
                EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << line;
                line.erase(start + 17, 16);
                line.insert(start + 17, "@");
            }
        }
        // An empty expectation stands for no line at all, not for an empty line. That is the case
        // of the unknown process, whose creation event is neither logged nor handed on.
        EXPECT_EQ(lines, c.line.empty() ? Lines{} : Lines{c.line}) << c.name;
        EXPECT_EQ(TakeHeard(), c.handled.empty() ? Lines{} : Lines{c.handled}) << c.name;
    }
}

TEST_F(MonitorStandIn, ConnectionWhoseSidHasNoAccountIsStillHandedOn)
{
    // An unknown process drops its event, while the connection below is handed on without its
    // account. The single entry expected afterwards proves both.
    Send(Api::FileCreateNotification{{Volume, u"\\Data\\a.txt", 0, Unknown, 0}});
    Send(Api::FileRenameNotification{Volume, u"\\x", u"\\y", 1, Stranger, 0});
    // 1332 is the Win32 error for a SID that has no account. It costs the event its account name
    // and nothing more.
    EXPECT_TRUE(log_.Contains("Fail to retrieve account name for SID 'S-1-5-21-9-9-9-404'. Error: No mapping between "
                              "account names and security IDs was done. (Win32 error code = 1332)"));
    EXPECT_EQ(TakeHeard(), (Lines{"connection rename C:\\x -> C:\\y 78/host/-- flags 0"}));

    // A connection the driver does not know: its error line, and nothing handed on.
    log_.Clear();
    // This id was never added to the driver, so there is no connection record at all to hand on.
    Send(Api::FileRenameNotification{Volume, u"\\x", u"\\y", 1, 12345, 0});
    EXPECT_TRUE(log_.ContainsSubstring("Couldn't retrieve connection information for connection id = 12345: "));
    EXPECT_TRUE(TakeHeard().empty());
}

TEST_F(MonitorStandIn, APeerOfAnotherFamilyThanIpHasAnEmptyHostNameWithoutALookUp)
{
    // A third peer with the account of the first. Its address is a name and its family is 17, so
    // the host name must not be looked up as for an IP address.
    constexpr std::uint64_t NetBios = 79;
    driver_.Filter().AddNetworkConnection({NetBios, u"S-1-5-21-1-2-3-1001", u"MORVANE-LAB", 139, 17, 0, 0});
    std::optional<ConnectionInfo> seen;
    // Takes the place of the recording handler, because the test needs the fields and not their
    // text. The connection is copied, as the reference is good for the length of the call.
    Files().connectionFileRenameHandler = [&](auto&, auto&, const ConnectionInfo& connection, auto&) {
        std::lock_guard lock(mutex_);
        seen = connection;
    };
    Send(Api::FileRenameNotification{Volume, u"\\x", u"\\y", 1, NetBios, 0});
    // Locked after Send has returned, since Send and the handler above take the same mutex.
    std::lock_guard lock(mutex_);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->addressFamily, AddressFamily::Other);
    // A host name that is present but empty differs from a missing one. The fallback "absent" in
    // the next check keeps the two apart as well.
    EXPECT_TRUE(seen->hostName) << "present";
    EXPECT_EQ(Utf8(seen->hostName.value_or(L"absent")), "");
    EXPECT_EQ(Utf8(seen->accountName.value_or(L"absent")), "MORVANE-LAB\\alice");
    EXPECT_FALSE(log_.ContainsSubstring("Fail to retrieve hostname"));
}

// Walks through combinations of the handler's verdict, the create disposition and the access mask,
// and checks the decision, the mask that comes back and what the handler was told. After the table
// come the log lines, the service's own access and the same question asked through a self-defense
// item.
TEST_F(MonitorStandIn, FileAccessIsAllowedRestrictedOrRefusedByVerdictDispositionAndMask)
{
    std::atomic<std::uint32_t> verdict{0};
    std::atomic<int> asked{0};
    Lines facts;
    // Notes what it was told and returns the verdict of the current case. The number is cast
    // unchecked, so that a verdict such as 7 can be tried too.
    Files().fileAccessHandler = [&](const std::wstring&, const ProcessInfo&, bool canBeRestricted, bool deleteOnly) {
        ++asked;
        std::lock_guard lock(mutex_);
        facts.push_back(std::string(canBeRestricted ? "restrictable" : "fixed") + (deleteOnly ? " delete-only" : ""));
        return static_cast<PathAccessVerdict>(verdict.load());
    };
    // Of the file rights 0x1FF, execute (0x20) and delete child (0x40) are left out, which gives
    // 0x19F. Restricting it removes 0x116, the rights to write data, append, write extended
    // attributes and write attributes, and leaves 0x120089.
    constexpr std::uint32_t WriteMost = 0x12019F;  // READ_CONTROL, SYNCHRONIZE, every file right but two
    const struct {
        std::uint64_t process;
        // With 0 the access is allowed and with 1 refused. With 2 or 3 it is restricted where that
        // is possible and refused otherwise. The unlisted value 7 is refused as well.
        std::uint32_t verdict;
        // Opening (1), creating (2) and open-or-create (3) can be restricted. Supersede (0),
        // overwrite (4) and overwrite-or-create (5) replace the content by the open itself, so a
        // smaller mask would not protect the file, and a verdict of 2 becomes a refusal.
        std::uint32_t disposition;
        // Decides the delete-only fact: 0x10080 is DELETE with read attributes and counts, 0x10002
        // also writes data and does not, and 0x80 has no DELETE.
        std::uint32_t mask;
        // The driver's answer: 0 refuses, 1 allows, 2 allows with the reduced mask.
        std::uint32_t decision;
        // Differs from the mask asked for in the restricted cases alone. A refusal returns the
        // mask unchanged, so the decision has to be read with it.
        std::uint32_t granted;
        std::string fact;  // what the handler was told; empty: not asked
    } cases[] = {
        {Evil, 2, 1, WriteMost, 2, 0x120089, "restrictable"},
        {Evil, 3, 3, WriteMost, 2, 0x120089, "restrictable"},
        {Evil, 2, 5, WriteMost, 0, WriteMost, "fixed"},
        {Evil, 2, 0, WriteMost, 0, WriteMost, "fixed"},
        {Evil, 2, 4, WriteMost, 0, WriteMost, "fixed"},
        {Evil, 1, 1, WriteMost, 0, WriteMost, "restrictable"},
        {Evil, 1, 5, WriteMost, 0, WriteMost, "fixed"},
        {Evil, 7, 2, WriteMost, 0, WriteMost, "restrictable"},
        {Evil, 0, 5, WriteMost, 1, WriteMost, "fixed"},
        {Evil, 0, 1, 0x10080, 1, 0x10080, "restrictable delete-only"},
        {Evil, 0, 1, 0x10002, 1, 0x10002, "restrictable"},
        {Evil, 0, 1, 0x80, 1, 0x80, "restrictable"},
        {5555, 1, 1, WriteMost, 1, WriteMost, ""},
        {Unknown, 1, 1, WriteMost, 1, WriteMost, ""},
    };
    for (const auto& c : cases) {
        verdict = c.verdict;
        // Done between notifications, when no handler is running, hence without the lock.
        facts.clear();
        const auto answer = Answer(Api::FileAccessNotification{Volume, u"\\Guarded\\x.txt", c.process, c.mask, c.disposition});
        const std::string name = "verdict " + std::to_string(c.verdict) + " disposition " +
                                 std::to_string(c.disposition) + " mask " + std::to_string(c.mask);
        EXPECT_EQ(answer.decision, c.decision) << name;
        EXPECT_EQ(answer.grantedAccess, c.granted) << name;
        EXPECT_EQ(facts, c.fact.empty() ? Lines{} : Lines{c.fact}) << name;
    }

    // The first line shows the mask as asked for and the second what is left of it. The four write
    // rights have to be missing from the second.
    const Lines expected = {
        "[driver] Process  " + EvilRecord + " is trying to access path \"C:\\Guarded\\x.txt\" with access mask = "
        "[ READ_CONTROL SYNCHRONIZE FILE_READ_DATA FILE_WRITE_DATA FILE_APPEND_DATA FILE_READ_EA FILE_WRITE_EA "
        "FILE_READ_ATTRIBUTES FILE_WRITE_ATTRIBUTES ]",
        "Process  " + EvilRecord + " <" + EvilHash + "> restricted access to path \"C:\\Guarded\\x.txt\" with access "
        "mask = [ READ_CONTROL SYNCHRONIZE FILE_READ_DATA FILE_READ_EA FILE_READ_ATTRIBUTES ]",
    };
    verdict = 2;
    // The cases above logged lines of their own, which the exact comparison below must not see.
    log_.Clear();
    Answer(Api::FileAccessNotification{Volume, u"\\Guarded\\x.txt", Evil, WriteMost, 1});
    EXPECT_EQ(TakeLines(), expected);
    verdict = 1;
    // 0x1F01FF holds all file rights, so the line gives the one name FILE_ALL_ACCESS and not a
    // list.
    Answer(Api::FileAccessNotification{Volume, u"\\Guarded\\x.txt", Evil, 0x1F01FF, 1});
    EXPECT_EQ(TakeLines(), (Lines{"[driver] Process  " + EvilRecord + " is trying to access path \"C:\\Guarded\\x.txt\" "
                                  "with access mask = [ FILE_ALL_ACCESS ]",
                                  "Process  " + EvilRecord + " <" + EvilHash +
                                      "> prevented from accessing path \"C:\\Guarded\\x.txt\""}));
    // The cases counted as well, so the counter starts again before the service's own access.
    asked = 0;
    Answer(Api::FileAccessNotification{Volume, u"\\Guarded\\x.txt", 5555, 0x2, 1});
    EXPECT_EQ(asked.load(), 0) << "the service's own process is not asked about";
    EXPECT_TRUE(log_.ContainsSubstring("granted access to path \"C:\\Guarded\\x.txt\""));

    // The same question as the stand-in puts it for a self-defense item that covers the file.
    ASSERT_EQ(api_->VardenoSelfDefenseAddFileItem(session_->GetSessionId(), L"C:\\Guarded\\*", 0x10116), 0u);
    verdict = 2;
    const Sim::AccessAnswer asked2 = driver_.Filter().AskFileAccess(Evil, L"C:\\Guarded\\x.txt", WriteMost, 1);
    EXPECT_EQ(asked2.asked, 1u);
    EXPECT_EQ(asked2.decision, 2u);
    EXPECT_EQ(asked2.grantedAccess, 0x120089u);
}

// Covers the three kinds of raw write: to a disk, to a disk by SCSI command and directly to a
// volume. Decision 0 refuses and 1 allows; without a handler that refuses, a write passes.
TEST_F(MonitorStandIn, DiskAndVolumeWritesAreRefusedOnlyByTheirHandler)
{
    Lines calls;
    auto refuse = [&](const char* kind) {
        // The kind is captured by value because it is a parameter of the outer lambda and gone
        // once that returns. The list is captured by reference and lives as long as the test body.
        return [&, kind](const std::wstring& path, const ProcessInfo& process, std::uint64_t position,
                         std::uint64_t size, const FileIOContextFlags& flags) {
            calls.push_back(std::string(kind) + " " + Utf8(path) + " " + std::to_string(process.internalId.Value()) +
                            " " + std::to_string(position) + " " + std::to_string(size) + " " +
                            std::to_string(flags.Value()));
            // False refuses the write.
            return false;
        };
    };
    Files().physicalDiskWriteHandler = refuse("disk");
    Files().physicalDiskScsiWriteHandler = refuse("scsi");
    const std::string device = "\"\\\\.\\PhysicalDrive0\"";

    // Of the flags 0x13 the bits 1 and 2 are kept and 0x10 is dropped, so the handler notes 3 and
    // the line names two flags.
    EXPECT_EQ(Answer(Api::PhysicalDiskAccessNotification{{u"\\\\.\\PhysicalDrive0", Evil, 512, 4096, 0x13}}).decision, 0u);
    EXPECT_EQ(TakeLines(), (Lines{"[driver] Process  " + EvilRecord + " is trying to physically write 4096 bytes at 512 "
                                  "to " + device + " with operation flags [ UntrustedProcess InjectedCode ]",
                                  "Process  " + EvilRecord + " <" + EvilHash +
                                      "> prevented from physically writing 4096 bytes at 512 to " + device}));
    // For a SCSI write the position counts sectors and not bytes, and the line says so: "at sector
    // 8".
    EXPECT_EQ(Answer(Api::PhysicalDiskScsiAccessNotification{{u"\\\\.\\PhysicalDrive0", Evil, 8, 512, 0}}).decision, 0u);
    EXPECT_TRUE(log_.Contains("Process  " + EvilRecord + " <" + EvilHash +
                              "> prevented from physically (SCSI) writing 512 bytes at sector 8 to " + device));
    EXPECT_EQ(calls, (Lines{"disk \\\\.\\PhysicalDrive0 4242 512 4096 3", "scsi \\\\.\\PhysicalDrive0 4242 8 512 0"}));

    // The service itself, and a write with no handler, pass with the allowance line.
    calls.clear();
    log_.Clear();
    // Id 5555 carries the pid of this process, so the write passes although the handler installed
    // above would refuse it.
    EXPECT_EQ(Answer(Api::PhysicalDiskAccessNotification{{u"\\\\.\\PhysicalDrive0", 5555, 0, 1, 0}}).decision, 1u);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log_.ContainsSubstring(" allowed to physically write 1 bytes at 0 to " + device));
    // No handler is installed for direct volume writes, so the known process is allowed and the
    // line says so.
    EXPECT_EQ(Answer(Api::DirectVolumeWriteNotification{u"\\\\.\\C:", Evil, 4096, 512, 0}).decision, 1u);
    EXPECT_TRUE(log_.Contains("Process  " + EvilRecord +
                              " allowed to perform direct write operation 512 bytes at 4096 to \"\\\\.\\C:\""));
    // An unknown process writes without a line.
    log_.Clear();
    // Allowed like the write before it, but silently, since there is no record of the process to
    // print.
    EXPECT_EQ(Answer(Api::DirectVolumeWriteNotification{u"\\\\.\\C:", Unknown, 0, 1, 0}).decision, 1u);
    EXPECT_TRUE(TakeLines().empty());
}

// Uses a real child process, because the driver must be able to describe it: its ids, image, hash
// and command line are fetched when the start is announced.
TEST_F(MonitorStandIn, ARealProcessIsFetchedAtItsStartAddedAndMarkedStoppedAtItsEnd)
{
    Lines states;
    rig_->processMonitor->processStateHandler = [&](const ProcessInfo& process, ProcessState state) {
        states.push_back(std::to_string(process.internalId.Value()) + (state == ProcessState::Started ? " started" : " stopped"));
    };
    // Sleeps long enough to be alive while its information is read.
    Morvane::Testing::ChildProcess child({"/usr/bin/sleep", "60"});
    // The driver's internal id differs from the pid, and notifications carry the internal one.
    const auto processId = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(child.Pid())).value();
    const std::string id = std::to_string(processId);
    const std::string pid = std::to_string(child.Pid());
    std::string sha1 = Morvane::Testing::RunCommand({"/bin/sh", "-c", "sha1sum /usr/bin/sleep | cut -c1-40 | tr a-f A-F"}).output;
    // Forty hexadecimal digits and the line break of the command's output, which is taken off
    // next. A failed command stops the test here and not in a puzzling comparison later.
    ASSERT_EQ(sha1.size(), 41u);
    sha1.pop_back();

    Send(Api::ProcessCreateNotification{processId, 1});
    // The Linux path of the image appears under the drive letter Z:, and the hash is that of the
    // file on disk, worked out separately above.
    EXPECT_TRUE(log_.Contains("[driver] Process [" + id + " (internal), " + pid + " (system-wide), \"Z:\\usr\\bin\\sleep\", " +
                              sha1 + "] has started (parent PID = 1 (internal))"))
        << testing::PrintToString(log_.Messages());
    Send(Api::ProcessDeleteNotification{processId});
    // The end is reported with parent 0, although the start named 1: the delete notification
    // carries no parent.
    EXPECT_TRUE(log_.Contains("[driver] Process [" + id + " (internal), " + pid + " (system-wide), \"Z:\\usr\\bin\\sleep\", " +
                              sha1 + "] has stopped (parent PID = 0 (internal))"));
    // The start looks the process up and adds it when it is not found; the end looks it up again
    // and marks it stopped. The record stays in the collection.
    EXPECT_EQ(rig_->processes->Calls(),
              (Lines{"FindProcessInfo " + id, "AddProcess " + id, "FindProcessInfo " + id, "MarkProcessStopped " + id}));
    EXPECT_EQ(states, (Lines{id + " started", id + " stopped"}));
    EXPECT_EQ(rig_->parser.Calls(), (Lines{"Parse Z:\\usr\\bin\\sleep|/usr/bin/sleep 60"}));

    // An end the driver cannot describe, of a process never announced, reaches nobody.
    states.clear();
    // In decimal 34359738353. It is neither in the cache nor known to the driver, so there is
    // nothing to tell the handler.
    Send(Api::ProcessDeleteNotification{0x7FFFFFFF1ull});
    EXPECT_TRUE(log_.Contains("[driver] Ignoring process 34359738353 stopped callback as process info could not be retrieved"));
    EXPECT_TRUE(states.empty());
    // The end of a process kept as running is taken in, also when its image can no longer be read.
    rig_->verifier->unreadable.insert(L"C:\\Tools\\evil.exe");
    // The cached record is enough for the end to be told, so the image that can no longer be read
    // does not matter.
    Send(Api::ProcessDeleteNotification{Evil});
    EXPECT_FALSE(log_.ContainsSubstring("callback as process executable no longer exists"));
    EXPECT_EQ(states, (Lines{"4242 stopped"}));
}

// The driver tells a session of the processes that start, not of the service that made it: the
// monitor takes its own process in as such a start, once.
TEST_F(MonitorStandIn, TheServicesOwnProcessIsTakenInOnceAsAStartTheDriverTold)
{
    Lines states;
    rig_->processMonitor->processStateHandler = [&](const ProcessInfo& process, ProcessState state) {
        states.push_back(std::to_string(process.systemWideId.Value()) + (state == ProcessState::Started ? " started" : " stopped"));
    };
    // The real internal id of this process. SetUp cached the same pid under the id 5555, so a
    // look-up by this id still finds nothing and the process is added.
    const auto own = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(::getpid())).value();
    const std::string id = std::to_string(own);
    const std::string pid = std::to_string(::getpid());

    monitor_->TakeInOwnProcess();
    EXPECT_EQ(states, Lines{pid + " started"});
    EXPECT_TRUE(log_.ContainsSubstring("[driver] Process [" + id + " (internal), " + pid + " (system-wide), "))
        << testing::PrintToString(log_.Messages());
    // Two look-ups come before the one addition. The list is read before the second call below,
    // which must not start the process again.
    EXPECT_EQ(rig_->processes->Calls(), (Lines{"FindProcessInfo " + id, "FindProcessInfo " + id, "AddProcess " + id}));

    monitor_->TakeInOwnProcess();
    // The list still holds the first start alone, so a repeated call does no harm.
    EXPECT_EQ(states, Lines{pid + " started"}) << "taken in once";
}

// A process whose image file is gone is ignored at its start only when it has ended too; one that
// runs (its file deleted while it runs, as a dropper does) is recorded and judged as any other.
TEST_F(MonitorStandIn, AStartWhoseImageFileIsGoneIsIgnoredOnlyWhenTheProcessHasEnded)
{
    struct Case {
        const char* name;
        bool running;
        bool readable;
        bool ignored;
    };
    const Case cases[] = {
        {"runs, image readable", true, true, false},
        {"runs, image file gone", true, false, false},
        {"ended, image file gone", false, false, true},
    };
    for (const Case& given : cases) {
        Lines states;
        // Set anew in each round, as it refers to that round's list.
        rig_->processMonitor->processStateHandler = [&](const ProcessInfo& process, ProcessState state) {
            states.push_back(std::to_string(process.internalId.Value()) +
                             (state == ProcessState::Started ? " started" : " stopped"));
        };
        // Held in an optional, so that a case can end the child before its start is announced.
        std::optional<Morvane::Testing::ChildProcess> child(std::in_place, std::vector<std::string>{"/usr/bin/sleep", "60"});
        // Read while the child still runs; the id is needed afterwards also in the case where it
        // has ended.
        const auto processId = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(child->Pid())).value();
        const std::string id = std::to_string(processId);
        // Its record as the service took it before (a notice that named it first), kept as running.
        ProcessInfo known;
        known.internalId = InternalProcessId(processId);
        known.systemWideId = SystemWideProcessId(static_cast<std::uint32_t>(child->Pid()));
        // The id in the name gives each round its own image path, so an entry left in the
        // verifier's unreadable set by one round does not touch the next.
        known.imagePath = L"C:\\Tools\\dropper" + Morvane::Platform::Text::Utf8ToWide(id) + L".exe";
        known.imageDeleted = !given.readable;
        known.running = true;
        rig_->processes->AddProcess(known);
        if (!given.readable) {
            rig_->verifier->unreadable.insert(known.imagePath);
        }
        if (!given.running) {
            // Destroys the child, so the process has ended before the driver tells of its start.
            // The cached record still says that it runs, so the answer cannot come from the cache
            // alone.
            child.reset();
        }
        // Keeps the lines of the round before out of the checks below.
        log_.Clear();

        Send(Api::ProcessCreateNotification{processId, 1});
        // Of the three cases just the last is ignored: image gone and process ended. One of the
        // two conditions is not enough.
        EXPECT_EQ(log_.ContainsSubstring("[driver] Ignoring process  [" + id +
                                         " (internal), "),
                  given.ignored)
            << given.name << ": " << testing::PrintToString(log_.Messages());
        EXPECT_EQ(states, given.ignored ? Lines{} : Lines{id + " started"}) << given.name;
        // A running process without its image file is kept, and its line marks the path as
        // deleted.
        if (!given.readable && !given.ignored) {
            EXPECT_TRUE(log_.ContainsSubstring("\\dropper" + id + ".exe\" (deleted), ")) << given.name << ": " << testing::PrintToString(log_.Messages());
        }
    }
}

// A process whose information the driver cannot give as its start is told (it has ended, or
// ends meanwhile, as an attacker may at the service's restart) is not ignored: it is known by the
// driver's ids, as ended and with no Windows id (nothing signals a pid that may be another's),
// its changes reach the handlers, and its end is told too.
TEST_F(MonitorStandIn, AStartTheDriverCannotDescribeIsJudgedFromWhatTheDriverTells)
{
    Lines states;
    // Notes the internal id, the system-wide id and the parent with the running state, so it shows
    // which parts of the record are filled in when the driver has no information.
    rig_->processMonitor->processStateHandler = [&](const ProcessInfo& process, ProcessState state) {
        states.push_back(std::to_string(process.internalId.Value()) + "/" +
                         std::to_string(process.systemWideId.Value()) + "/" +
                         std::to_string(process.parentInternalId.Value()) + (process.running ? " running" : " ended") +
                         (state == ProcessState::Started ? " started" : " stopped"));
    };
    // In decimal 34359738352, an id that no running process has.
    constexpr std::uint64_t Ended = 0x7FFFFFFF0ull;
    Send(Api::ProcessCreateNotification{Ended, Evil});
    EXPECT_TRUE(log_.ContainsSubstring("Couldn't retrieve process information for internal pid = 34359738352: "));
    // Logged as a warning, since the process is still followed, though with less known about it.
    EXPECT_EQ(log_.SeverityOf("[driver] Process 34359738352 (internal) has started (parent PID = 4242 (internal)), but "
                              "its process info could not be retrieved: its notices are judged from what the driver "
                              "tells of it"),
              Morvane::Dravik::Logging::Severity::Warning)
        << testing::PrintToString(log_.Messages());
    EXPECT_FALSE(log_.ContainsSubstring("Ignoring process 34359738352"));

    // The start above left a record in the collection. Without it this write would be dropped like
    // one by an unknown process.
    Send(Api::FileWriteNotification{Volume, u"\\Data\\a.txt", 0, Ended, Range(20, Change), Range(16, Previous), 0, 0});
    EXPECT_EQ(TakeHeard(), (Lines{"write C:\\Data\\a.txt 34359738352 old!@16 NEW bytes@20 flags 0"}));
    Send(Api::ProcessDeleteNotification{Ended});
    // The system-wide id stays 0 and the parent is the one the start notification named. The end
    // reports the same record, so the parent is not lost.
    EXPECT_EQ(states, (Lines{"34359738352/0/4242 ended started", "34359738352/0/4242 ended stopped"}));
    const Lines calls = rig_->processes->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "AddProcess 34359738352"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "MarkProcessStopped 34359738352"), calls.end());
}

TEST_F(MonitorStandIn, RemoteThreadIsRecordedEvenWhenOneSideIsUnknown)
{
    Lines threads;
    rig_->processMonitor->remoteThreadHandler = [&](const ProcessInfo& source, const ProcessInfo& target) {
        threads.push_back(std::to_string(source.internalId.Value()) + "->" + std::to_string(target.internalId.Value()));
    };
    // The target is not in the cache. The thread is still logged and marked with the bare ids, but
    // the handler needs both records and is not called.
    driver_.Filter().RecordRemoteThread(Evil, Unknown, 77, 0x1);
    EXPECT_TRUE(log_.Contains("[driver] A remote thread 77 was created in process 999 (internal) by process 4242 (internal)"));
    driver_.Filter().RecordRemoteThread(Evil, 5555, 78, 0);
    // Just the second thread reached the handler, while the checks below find both in the
    // collection's calls.
    EXPECT_EQ(threads, (Lines{"4242->5555"}));
    const Lines calls = rig_->processes->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "MarkThreadInjection 4242 999 77"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "MarkThreadInjection 4242 5555 78"), calls.end());
}

// Checks the answers while the handlers say no, then the exact log lines, and last the lines for
// an access that is granted. Process and thread accesses are answered with a reduced mask,
// registry accesses with a decision.
TEST_F(MonitorStandIn, ProcessThreadAndRegistryDecisions)
{
    std::atomic<bool> allow{false};
    Lines asked;
    // The target may be missing, unlike the acting process. It is looked up by its system-wide id:
    // 4243 is known, 7 is not, and the handler is asked in both cases.
    rig_->processMonitor->processAccessHandler = [&](const boost::optional<ProcessInfo>& target, const ProcessInfo&) {
        asked.push_back(std::string("process ") + (target ? "known" : "unknown"));
        return allow.load();
    };
    rig_->processMonitor->threadAccessHandler = [&](const ProcessInfo&) {
        asked.push_back("thread");
        return allow.load();
    };
    rig_->registryMonitor->keyAccessHandler = [&](const std::wstring& key, const ProcessInfo&) {
        asked.push_back("key " + Utf8(key));
        return allow.load();
    };
    rig_->registryMonitor->valueAccessHandler = [&](const std::wstring& key, const std::wstring& value, const ProcessInfo&) {
        asked.push_back("value " + Utf8(key) + "|" + Utf8(value));
        return allow.load();
    };
    // The same key by its numbered control set and by the current one. Opening the Performance key
    // below the first passes without a question, while below the second the handler is asked.
    // \REGISTRY\MACHINE becomes HKEY_LOCAL_MACHINE on the way.
    const std::u16string services = u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet001\\Services\\Foo";
    const std::u16string current = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Foo";
    const struct {
        const char* name;
        Api::Notification notification;
        // A refusal takes rights away and not the whole access. For a process 0xAAB is removed:
        // terminate, create thread, memory operation and write, create process, set information,
        // suspend. The mask 0x1010 has none of these and comes back whole. For a thread 0x33 is
        // removed, so 0x1FFFFF becomes 0x1FFFCC.
        std::uint32_t granted;   // process and thread answers
        // 1 allows and 0 refuses. The service itself and unknown processes get 1 without the
        // handler being asked.
        std::uint32_t decision;  // registry answers
        Lines asked;
    } cases[] = {
        {"process all access", Api::ProcessAccessNotification{Evil, 7, 0x1FFFFF}, 0x1FFFFF & ~0xAABu, 0, {"process unknown"}},
        {"query limited and read", Api::ProcessAccessNotification{Evil, 4243, 0x1010}, 0x1010, 0, {"process known"}},
        {"process by the service", Api::ProcessAccessNotification{5555, 4243, 0x1FFFFF}, 0x1FFFFF, 0, {}},
        {"process by a stranger", Api::ProcessAccessNotification{Unknown, 4243, 0x1FFFFF}, 0x1FFFFF, 0, {}},
        {"thread all access", Api::ThreadAccessNotification{Evil, 31, 0x1FFFFF}, 0x1FFFCC, 0, {"thread"}},
        {"performance key", Api::RegistryKeyOpenNotification{{services + u"\\Performance", Evil, 0x20019}}, 0, 1, {}},
        {"current control set", Api::RegistryKeyOpenNotification{{current + u"\\Performance", Evil, 0x20019}}, 0, 0,
         {"key HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Foo\\Performance"}},
        {"key create", Api::RegistryKeyCreateNotification{{services, Evil, 0xF003F}}, 0, 0,
         {"key HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Foo"}},
        {"key delete by the service", Api::RegistryKeyDeleteNotification{services, 5555}, 0, 1, {}},
        {"key rename", Api::RegistryKeyRenameNotification{services, u"Bar", Evil}, 0, 0,
         {"key HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Foo"}},
        {"value set", Api::RegistryKeySetValueNotification{services, u"Start", Evil, 4, 4}, 0, 0,
         {"value HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Foo|Start"}},
        {"value set by a stranger", Api::RegistryKeySetValueNotification{services, u"Start", Unknown, 4, 4}, 0, 1, {}},
        {"value delete", Api::RegistryKeyDeleteValueNotification{services, u"Start", Evil}, 0, 0,
         {"value HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Foo|Start"}},
    };
    for (const auto& c : cases) {
        asked.clear();
        const auto answer = Answer(c.notification);
        // Relies on the order of the alternatives in Notification: process and thread accesses lie
        // below index 6, the registry ones at 6 or above. An alternative put in before them means
        // changing this number.
        if (c.notification.index() < 6) {
            EXPECT_EQ(answer.grantedAccess, c.granted) << c.name;
        } else {
            EXPECT_EQ(answer.decision, c.decision) << c.name;
        }
        EXPECT_EQ(asked, c.asked) << c.name;
    }

    // Clears the log first, so what comes back belongs to this one notification.
    const auto lines = [&](const Api::Notification& notification) {
        log_.Clear();
        Answer(notification);
        return TakeLines();
    };
    // A target without a record is printed as "--" in both lines.
    EXPECT_EQ(lines(Api::ProcessAccessNotification{Evil, 7, 0x1FFFFF}),
              (Lines{"[driver] Process  " + EvilRecord + " is trying to access -- with access mask = 0x1fffff "
                     "[ PROCESS_ALL_ACCESS ]",
                     "Process  " + EvilRecord + " <" + EvilHash + "> prevented from accessing --"}));
    EXPECT_EQ(lines(Api::ThreadAccessNotification{Evil, 31, 0x1FFFFF}),
              (Lines{"[driver] Process  " + EvilRecord + " is trying to access thread ID = 31 with access mask = "
                     "0x1fffff [ THREAD_ALL_ACCESS ]",
                     "Process  " + EvilRecord + " <" + EvilHash + "> prevented from accessing thread id: 31"}));
    // Registry lines give the mask in decimal, 0xF003F as 983103, where process and thread lines
    // use hexadecimal.
    EXPECT_EQ(lines(Api::RegistryKeyCreateNotification{{services, Evil, 0xF003F}}),
              (Lines{"[driver] Process  " + EvilRecord + " is trying to create registry key "
                     "'HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Foo'  with access mask = 983103 "
                     "[ KEY_ALL_ACCESS ]",
                     "Process " + EvilRecord + " <" + EvilHash + "> prevented from accessing registry key "
                     "'HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Foo'"}));
    // 0x100 is KEY_WOW64_64KEY and also one of the two bits of KEY_WOW64_RES (0x300), so both
    // names are listed.
    EXPECT_EQ(lines(Api::RegistryKeyOpenNotification{{services, Evil, 0x100}}).front(),
              "[driver] Process  " + EvilRecord + " is trying to open registry key "
              "'HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Foo'  with access mask = 256 "
              "[ KEY_WOW64_64KEY KEY_WOW64_RES ]");
    EXPECT_EQ(lines(Api::RegistryKeyRenameNotification{services, u"BAR", Evil}).front(),
              "[driver] Process  " + EvilRecord + " is trying to rename registry key "
              "'HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Foo' -> 'BAR'");
    // From here on the handlers grant. The second line then says so and leaves out the hash that a
    // refusal carries.
    allow = true;
    EXPECT_EQ(lines(Api::RegistryKeyDeleteValueNotification{services, u"Start", Evil}),
              (Lines{"[driver] Process  " + EvilRecord + " is trying to delete registry value "
                     "'HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Foo\\Start' ",
                     "Process " + EvilRecord + " granted access to registry value "
                     "'HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Foo\\Start'"}));
    EXPECT_TRUE(lines(Api::RegistryKeySetValueNotification{services, u"Start", Unknown, 4, 4}).empty());
}

TEST_F(MonitorStandIn, RestorationResultsAndStackTraceAlarms)
{
    Lines results;
    rig_->restoration->restorationHandler = [&](const std::wstring& source, const std::wstring& target,
                                                const ProcessInfo& process, bool success) {
        results.push_back(Utf8(source) + " " + Utf8(target) + " " + std::to_string(process.internalId.Value()) +
                          (success ? " ok" : " failed"));
    };
    // The last number is a Win32 status: 5 is access denied and is told as a failure with its
    // text, 0 is a success.
    Send(Api::FileRestoreNotification{Volume, u"\\Data\\a.txt", Volume, u"\\Data\\a.txt", Evil, 5});
    EXPECT_TRUE(log_.Contains("[driver] Restoration of \"C:\\Data\\a.txt\" affected by process  " + EvilRecord +
                              ": failure (Access is denied. (Win32 error code = 5)) to C:\\Data\\a.txt"))
        << testing::PrintToString(log_.Messages());
    Send(Api::FileRestoreNotification{Volume, u"\\Data\\b.txt", Volume, u"\\Data\\b.txt", Evil, 0});
    Send(Api::FileRestoreNotification{Volume, u"\\Data\\c.txt", Volume, u"\\Data\\c.txt", Unknown, 0});
    // Two results for three notifications: the one of an unknown process is not handed on.
    EXPECT_EQ(results, (Lines{"C:\\Data\\a.txt C:\\Data\\a.txt 4242 failed", "C:\\Data\\b.txt C:\\Data\\b.txt 4242 ok"}));

    Api::StackTraceInfoNotification trace;
    // The acting process is given by its system-wide id here, 4243, and not by the internal one.
    trace.processId = 4243;
    trace.anomaly = 2;
    trace.frames.push_back({true, std::vector<std::byte>(4, std::byte{'a'})});
    // The analysis clears the anomaly, so the answer is 0 although the driver reported one.
    rig_->ml->SetClearAnomaly(true);
    EXPECT_EQ(Answer(trace).anomalous, 0u) << "cleared: no alarm";
    // The analysis now fails. A failure must not drop the alarm, so the answer is 1 even though
    // clearing is still switched on.
    rig_->ml->SetAnalysisStatus(-1);
    EXPECT_EQ(Answer(trace).anomalous, 1u) << "the alarm stands";
    EXPECT_TRUE(log_.Contains("Failed to analyze stack trace (-1)"));
    EXPECT_EQ(rig_->ml->Calls().size(), 2u);
}

// An exception must not leave a callback, as the caller is the library. The callback logs it under
// its own name, and the answer set before the handler was called stands, which allows the access
// with the mask asked for.
TEST_F(MonitorStandIn, AThrowingHandlerLeavesThePresetAnswerAndTheNextEventIsHandled)
{
    Files().fileCreateHandler = [](auto&, auto&, auto&) -> void { throw std::runtime_error("handler broke"); };
    rig_->processMonitor->processAccessHandler = [](auto&, auto&) -> bool { throw std::runtime_error("no answer"); };
    Files().fileAccessHandler = [](auto&, auto&, bool, bool) -> PathAccessVerdict { throw std::logic_error("bad"); };

    Send(Api::FileCreateNotification{{Volume, u"\\a.txt", 0, Evil, 0}});
    EXPECT_TRUE(log_.Contains("[driver] OnFileCreate failed: handler broke"));
    EXPECT_EQ(Answer(Api::ProcessAccessNotification{Evil, 4243, 0x1FFFFF}).grantedAccess, 0x1FFFFFu);
    EXPECT_TRUE(log_.Contains("[driver] OnProcessAccess failed: no answer"));
    const auto answer = Answer(Api::FileAccessNotification{Volume, u"\\a.txt", Evil, 0x12019F, 1});
    EXPECT_EQ(answer.decision, 1u);
    EXPECT_EQ(answer.grantedAccess, 0x12019Fu);

    // The events after the exceptions are still handled, by a handler that was not replaced.
    Send(Api::FileRenameNotification{Volume, u"\\a", u"\\b", 0, Evil, 0});
    EXPECT_EQ(TakeHeard(), (Lines{"rename C:\\a -> C:\\b 4242 flags 0"}));
}

TEST_F(MonitorStandIn, AfterShutdownNothingIsHandledAndDecisionsAreAllowed)
{
    std::atomic<int> calls{0};
    // Counts the call and refuses, so a handler reached after the shutdown would show in the count
    // and in the answer.
    rig_->processMonitor->processAccessHandler = [&](auto&, auto&) { return ++calls, false; };
    // TearDown shuts the monitor down a second time, so repeated calls have to be harmless.
    ASSERT_TRUE(monitor_->Shutdown());
    log_.Clear();
    EXPECT_TRUE(Send(Api::ProcessAccessNotification{Evil, 4243, 0x1FFFFF}).empty()) << "no session is left to ask";

    // Called as the library would call a callback that was already running.
    std::uint32_t granted = 0;
    // Starts from 0, so the full mask proves that the callback wrote its answer even with no
    // monitor left to ask.
    Windows::DriverCallbacks::OnProcessAccess(Evil, 4243, 0x1FFFFF, &granted);
    EXPECT_EQ(granted, 0x1FFFFFu);
    std::uint32_t decision = 1;
    std::uint32_t mask = 0x12019F;
    // Mask and decision are passed in and out. Both already hold the allowing answer and have to
    // keep it.
    Windows::DriverCallbacks::OnFileAccess(u"C:\\a.txt", Evil, &mask, 1, &decision);
    EXPECT_EQ(decision, 1u);
    EXPECT_EQ(mask, 0x12019Fu);
    Windows::DriverCallbacks::OnFileCreate(u"C:\\a.txt", Evil, 0);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(TakeHeard().empty());
    EXPECT_TRUE(TakeLines().empty());
}

// Half of the threads broadcast writes, the other half ask for process access, both by a direct
// call and through the driver. The exact counts at the end show that no callback was lost and that
// none took the answer of another.
TEST_F(MonitorStandIn, SixteenCallbacksOfOneSessionRunAtOnce)
{
    // The handlers run on several threads at once, so the counters are atomic.
    std::atomic<int> writes{0};
    std::atomic<int> opens{0};
    Files().fileWriteHandler = [&](auto&, auto&, auto&, auto, auto&, auto, bool, auto&) { ++writes; };
    rig_->processMonitor->processAccessHandler = [&](auto&, auto&) { return ++opens, false; };
    std::vector<std::thread> senders;
    std::atomic<int> reduced{0};
    for (int i = 0; i < 16; ++i) {
        senders.emplace_back([&, i] {
            for (int round = 0; round < 8; ++round) {
                if (i % 2 == 0) {
                    // Calls Broadcast and not Send, since Send clears and returns a list that all
                    // threads would share.
                    driver_.Filter().Broadcast(
                        Api::FileWriteNotification{Volume, u"\\Data\\a.txt", 0, Evil, Range(0, Change), Range(0, Previous), 0, 1});
                } else {
                    std::uint32_t granted = 0;
                    Windows::DriverCallbacks::OnProcessAccess(Evil, 4243, 0x1FFFFF, &granted);
                    // Checked on the direct call, whose answer comes back in a local of this
                    // thread: 0xAAB has to be missing from the mask.
                    if (granted == (0x1FFFFF & ~0xAABu)) {
                        ++reduced;
                    }
                    driver_.Filter().Broadcast(Api::ProcessAccessNotification{Evil, 4243, 0x1FFFFF});
                }
            }
        });
    }
    // All threads end before the counters are read and before the locals they refer to go away.
    for (auto& sender : senders) {
        sender.join();
    }
    // Eight writing threads times eight rounds make 64. The other eight make 64 rounds with two
    // accesses each, so the handler ran 128 times, while the reduced mask was counted for the
    // direct half, 64.
    EXPECT_EQ(writes.load(), 64);
    EXPECT_EQ(opens.load(), 128);
    EXPECT_EQ(reduced.load(), 64);
}

}  // namespace
