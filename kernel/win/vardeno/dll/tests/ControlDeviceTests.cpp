// The control device's requests as the driver receives them, its checks before sending, and
// what it makes of the driver's answers.

#include "kernel/win/vardeno/dll/ControlDevice.h"

#include "common/testing/MadeUpPid.h"
#include "platform/process/DriverProcessId.h"
#include "contracts/vardeno/DriverRecords.h"
#include "kernel/win/vardeno/dll/Session.h"
#include "kernel/win/vardeno/dll/tests/CallbackRecorder.h"
#include "kernel/win/vardeno/dll/tests/StandInTest.h"
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace Morvane::Kernel::Vardeno::Dll::Testing {
namespace {

namespace Sim = Platform::DriverSim;
using Platform::Device::ControlAnswer;

using ControlDeviceTest = StandInTest;

// Shows which zero fields are filled in before sending. A storage size of 0 goes out as 3072 and a
// file count of 0 as 1000. A zero file size becomes a tenth of the sent storage size, rounded
// down: 3072 gives 307, 500 gives 50 and 1024 gives 102. Values the client sets are passed on
// unchanged.
TEST_F(ControlDeviceTest, CreateSessionSendsTheStorageDefaultsOnly)
{
    struct Case {
        std::uint64_t storageSize;
        std::uint32_t maxFiles, maxFileSize;
        std::uint64_t sentStorageSize;
        std::uint32_t sentMaxFiles, sentMaxFileSize;
    };
    const Case cases[] = {
        {0, 0, 0, 3072, 1000, 307},
        {500, 0, 0, 500, 1000, 50},
        {1024, 10240, 0, 1024, 10240, 102},
        {0, 7, 99, 3072, 7, 99},
    };
    for (const Case& c : cases) {
        // Each pass creates one more session on the same device, so the requests of the pass
        // before must go for the count of one to hold.
        recorder.Clear();
        VardenoSessionParameters parameters{};
        parameters.storageSize = c.storageSize;
        parameters.maxFiles = c.maxFiles;
        parameters.maxFileSize = c.maxFileSize;
        std::memcpy(parameters.storageVolume, u"C:", sizeof(u"C:"));
        parameters.recoveredFilesFolder[0] = u'X';  // sent as written, the rest of the field too
        // Unit 1 is zero, so as a text the folder ends after X. Finding Y in the last unit of the
        // request shows that the whole field is copied, not only the text.
        parameters.recoveredFilesFolder[511] = u'Y';
        const VardenoGuid id = NewSession(parameters);

        const auto sent = recorder.Requests(Code(RequestCode::CreateSession));
        ASSERT_EQ(sent.size(), 1u);
        // 16 bytes of session id, 8 of storage size, twice 4 for the two limits, and two text
        // fields of 512 units or 1024 bytes: 32 + 2048 = 2080.
        ASSERT_EQ(sent[0].input.size(), 2080u);
        const auto block = BlockOf<Request::CreateSession>(sent[0]);
        EXPECT_EQ(block.SessionId, SessionIdBytes(IdOf(id)));
        EXPECT_EQ(block.StorageSize.Get(), c.sentStorageSize);
        EXPECT_EQ(block.MaxFiles.Get(), c.sentMaxFiles);
        EXPECT_EQ(block.MaxFileSize.Get(), c.sentMaxFileSize);
        EXPECT_EQ(block.StorageVolume.Text(), u"C:");
        EXPECT_EQ(block.RecoveredFilesFolder.Unit(0), u'X');
        EXPECT_EQ(block.RecoveredFilesFolder.Unit(511), u'Y');
        // The session keeps the client's own values.
        EXPECT_EQ(device->FindSession(IdOf(id))->GetParameters().maxFileSize, c.maxFileSize);
    }
}

// The first requests are checked by raw offset and size, not through a block type, so a changed
// layout fails here even if the sender and the block type change together.
TEST_F(ControlDeviceTest, RequestsCarryTheirFieldsWhereTheDriverReadsThem)
{
    const VardenoGuid id = NewSession();
    recorder.Clear();

    const std::uint32_t mask = 0x30;
    ASSERT_EQ(VardenoSetFeaturesEnabled(&id, &mask, 1), 0u);
    auto sent = recorder.Requests(Code(RequestCode::SetFeaturesEnabled));
    ASSERT_EQ(sent.size(), 1u);
    // 16 bytes of session id, 4 of mask and 1 of flag, with no padding behind it.
    ASSERT_EQ(sent[0].input.size(), 21u);
    std::uint32_t sentMask = 0;
    std::memcpy(&sentMask, sent[0].input.data() + 16, 4);
    EXPECT_EQ(sentMask, 0x30u);
    EXPECT_EQ(static_cast<std::uint8_t>(sent[0].input[20]), 1u);

    // The mode travels as a single byte behind the session id: 0x101 arrives as 1.
    ASSERT_EQ(VardenoSetStackTraceMode(&id, 0x101), 0u);
    sent = recorder.Requests(Code(RequestCode::SetStackTraceMode));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].input.size(), 17u);
    EXPECT_EQ(static_cast<std::uint8_t>(sent[0].input[16]), 1u);

    ASSERT_EQ(VardenoSelfDefenseAddFileItem(&id, u"C:\\Data\\*", 0x2), 0u);
    // The short form must send the same bytes as the Ex form with these two values, which makes
    // them its defaults.
    ASSERT_EQ(VardenoSelfDefenseAddFileItemEx(&id, u"C:\\Data\\*", 0x2, 0x00FFFFFF, 0xFFFFFFAC), 0u);
    sent = recorder.Requests(Code(RequestCode::SelfDefenseAddFileItem));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].input, sent[1].input);

    // The root key is accepted in lower case and turned into the kernel's \REGISTRY\MACHINE path,
    // and both masks go out in upper case.
    ASSERT_EQ(VardenoSelfDefenseAddRegistryItem(&id, u"hkey_local_machine\\Software\\X", u"value*", 0x2), 0u);
    sent = recorder.Requests(Code(RequestCode::SelfDefenseAddRegistryItem));
    ASSERT_EQ(sent.size(), 1u);
    const auto registry = BlockOf<Request::SelfDefenseAddRegistryItem>(sent[0]);
    EXPECT_EQ(registry.KeyMask.Text(), u"\\REGISTRY\\MACHINE\\SOFTWARE\\X");
    EXPECT_EQ(registry.ValueMask.Text(), u"VALUE*");
    EXPECT_EQ(registry.SoftwareCategory.Get(), 0x00FFFFFFu);
    EXPECT_EQ(registry.SoftwareId.Get(), 0xFFFFFFACu);

    recorder.Clear();
    // The abbreviated root HKLM gives 50 from both calls, and the empty request list shows that
    // this is decided before anything is sent.
    EXPECT_EQ(VardenoSelfDefenseAddRegistryItem(&id, u"HKLM\\Software\\X", u"", 0x2), 50u);
    EXPECT_EQ(VardenoSelfDefenseRemoveRegistryItem(&id, u"HKLM\\Software\\X"), 50u);
    EXPECT_TRUE(recorder.Requests().empty());

    ASSERT_EQ(VardenoSelfDefenseAddProcessItem(&id, static_cast<std::uint64_t>(::getpid()), 0x1, 0x2), 0u);
    const auto process = BlockOf<Request::SelfDefenseAddProcessItem>(
        recorder.Requests(Code(RequestCode::SelfDefenseAddProcessItem)).at(0));
    EXPECT_EQ(process.Process.Get(), static_cast<std::uint64_t>(::getpid()));
    // The two access arguments are 1 and 2, so a mix-up between process and thread access would
    // show.
    EXPECT_EQ(process.ThreadsDesiredAccess.Get(), 0x2u);
}

// Covers both sides of two length limits. With its terminator a file mask may take 32768 units, so
// 32767 characters pass and 32768 do not; a registry value mask may take 260, so 259 pass and 260
// do not.
TEST_F(ControlDeviceTest, TextsThatDoNotFitTheirFieldAreRefusedUnsent)
{
    const VardenoGuid id = NewSession();
    const std::u16string longest(32767, u'a');
    const std::u16string tooLong(32768, u'a');
    const std::uint32_t type = 1;
    const std::uint32_t trust = 1;
    const VardenoFileRange range{0, 0};
    // Drops the request that created the session, so the list stays empty unless one of the
    // refused calls sends something.
    recorder.Clear();
    EXPECT_EQ(VardenoAddFileMask(&id, tooLong.c_str(), &type, &range), 87u);
    EXPECT_EQ(VardenoRemoveFileMask(&id, tooLong.c_str(), &type), 87u);
    EXPECT_EQ(VardenoSelfDefenseAddFileItem(&id, tooLong.c_str(), 1), 87u);
    EXPECT_EQ(VardenoSelfDefenseRemoveFileItem(&id, tooLong.c_str()), 87u);
    EXPECT_EQ(VardenoSetImageFileTrustStatus(tooLong.c_str(), &trust), 87u);
    EXPECT_EQ(VardenoSelfDefenseAddRegistryItem(&id, u"HKEY_USERS\\X", std::u16string(260, u'v').c_str(), 1), 87u);
    EXPECT_EQ(VardenoAddFileMask(&id, nullptr, &type, &range), 87u);
    EXPECT_EQ(VardenoAddFileMask(&id, u"*.txt", nullptr, &range), 87u);
    EXPECT_TRUE(recorder.Requests().empty());

    EXPECT_EQ(VardenoAddFileMask(&id, longest.c_str(), &type, &range), 0u);
    EXPECT_EQ(VardenoSelfDefenseAddRegistryItem(&id, u"HKEY_USERS\\X", std::u16string(259, u'v').c_str(), 1), 0u);

    // A session text that fills its whole field has no room for its terminator.
    for (const bool storageVolume : {true, false}) {
        VardenoSessionParameters parameters{};
        char16_t* field = storageVolume ? parameters.storageVolume : parameters.recoveredFilesFolder;
        std::fill(field, field + 512, u'v');
        recorder.Clear();
        VardenoGuid unsent{};
        EXPECT_EQ(VardenoCreateSession(&unsent, &parameters), 87u);
        EXPECT_TRUE(recorder.Requests().empty());
        // A refused session must not stay in the device's list either.
        EXPECT_EQ(device->FindSession(IdOf(unsent)), nullptr);
        field[511] = u'\0';  // the longest text that fits goes to the driver
        recorder.Clear();
        // The status is left unread: what counts is that the request goes out, whatever the driver
        // makes of 511 times the letter v.
        VardenoCreateSession(&unsent, &parameters);
        EXPECT_EQ(recorder.Requests(Code(RequestCode::CreateSession)).size(), 1u);
    }
}

// Takes one session through a failed start, a start, a second start, a refused delete and a delete
// of what is gone. Each step builds on the state the one before left, so their order matters.
TEST_F(ControlDeviceTest, SessionsStartStopAndGoByTheirRules)
{
    const VardenoGuid id = NewSession();
    const Shared::Guid guid = IdOf(id);
    const std::uint8_t features = 1;

    // A failing start request leaves the session created and disconnected.
    recorder.SetAnswer([](const SentRequest& request) -> std::optional<ControlAnswer> {
        if (request.code == Code(RequestCode::StartSession)) {
            return StatusAnswer(31);
        }
        return std::nullopt;
    });
    EXPECT_EQ(VardenoStartSession(&id, &features), 31u);
    EXPECT_EQ(device->FindSession(guid)->GetConnectionId(), 0u);
    recorder.SetAnswer(nullptr);
    EXPECT_EQ(VardenoStartSession(&id, &features), 0u);
    const std::uint64_t connectionId = device->FindSession(guid)->GetConnectionId();
    EXPECT_NE(connectionId, 0u);
    // The recorder holds two start requests by now, the failed one and this one, so the last is
    // read.
    EXPECT_EQ(BlockOf<Request::StartSession>(recorder.Requests(Code(RequestCode::StartSession)).back())
                  .ConnectionId.Get(),
              connectionId);

    // Already connected: refused before anything is sent, the connection left alone.
    recorder.Clear();
    EXPECT_EQ(VardenoStartSession(&id, &features), 1359u);
    EXPECT_TRUE(recorder.Requests().empty());
    EXPECT_EQ(device->FindSession(guid)->GetConnectionId(), connectionId);

    std::uint8_t information[28];
    // The filler shows whether the buffer is written: the call that gives 50 must leave byte 0 at
    // 0xEE.
    std::memset(information, 0xEE, sizeof(information));
    EXPECT_EQ(device->GetSessionInformation(guid, 1, information), 50u);
    EXPECT_EQ(information[0], 0xEE);
    EXPECT_EQ(VardenoGetBasicSessionInformation(&id, information), 0u);
    EXPECT_EQ(information[0], 1u);  // started, as the stand-in reports it

    // A delete the driver refuses still removes the session.
    recorder.SetAnswer([](const SentRequest& request) -> std::optional<ControlAnswer> {
        if (request.code == Code(RequestCode::DeleteSession)) {
            return StatusAnswer(5);
        }
        return std::nullopt;
    });
    EXPECT_EQ(VardenoDeleteSession(&id), 5u);
    // Gives 2 because the session is already off the list, although the driver answered the first
    // delete with 5. A client therefore cannot repeat a delete that the driver refused.
    EXPECT_EQ(VardenoDeleteSession(&id), 2u);

    recorder.Clear();
    // No session was created under this id, so each call gives 2 from the device's own list
    // without asking the driver.
    const VardenoGuid unknown{};
    const std::uint32_t type = 0;
    const VardenoFileRange range{0, 0};
    EXPECT_EQ(VardenoStopSession(&unknown), 2u);
    EXPECT_EQ(VardenoAddFileMask(&unknown, u"*", &type, &range), 2u);
    EXPECT_EQ(VardenoSetFeaturesEnabled(&unknown, &type, 0), 2u);
    EXPECT_EQ(VardenoSelfDefenseRemoveProcessItem(&unknown, 1), 2u);
    EXPECT_TRUE(recorder.Requests().empty());
}

// Calls stop, delete and done from inside a callback of the same session and expects an error from
// each instead of a deadlock.
TEST_F(ControlDeviceTest, ACallbackCannotStopItsOwnSession)
{
    CallbackRecorder callbacks;
    const VardenoGuid id = NewSession(CallbackRecorder::Parameters());
    const std::uint32_t type = 0;
    const VardenoFileRange range{0, 0};
    const std::uint8_t features = 0;
    ASSERT_EQ(VardenoAddFileMask(&id, u"*.txt", &type, &range), 0u);
    ASSERT_EQ(VardenoStartSession(&id, &features), 0u);
    // Each would wait for the very callback that calls it.
    std::uint32_t stopped = 0;
    std::uint32_t deleted = 0;
    std::uint32_t done = 0;
    // The three results start as 0, which is what a successful call returns, so the checks below
    // also fail if the callback does not run.
    callbacks.inside = [&] {
        stopped = VardenoStopSession(&id);
        deleted = VardenoDeleteSession(&id);
        done = VardenoDone();
    };
    // Puts the file in place on disk; the write that the session reports is the one through the
    // filter below.
    std::ofstream(root.Path() / "drives" / "C" / "Data" / "a.txt") << "content";
    const std::string data = "x";
    const auto result = driver.Filter().WriteFile(Sim::Actor::Process(Morvane::Testing::MadeUpPid(5)), L"C:\\Data\\a.txt", 0,
                                                  std::as_bytes(std::span(data.data(), data.size())));
    EXPECT_EQ(result.notified, 1u);
    // Read without waiting: the test relies on WriteFile returning only after the callback has run
    // and been recorded.
    EXPECT_EQ(callbacks.CallCount(), 1u);
    EXPECT_EQ(stopped, kStopFromOwnCallbackError);
    EXPECT_EQ(deleted, kStopFromOwnCallbackError);
    EXPECT_EQ(done, kStopFromOwnCallbackError);
    // The hook refers to locals of this test, so it is removed before anything else can call it.
    callbacks.inside = nullptr;
    // Success here also shows that the three refused calls left the session and the device in
    // place.
    EXPECT_EQ(VardenoStopSession(&id), 0u) << "from the client's own thread";
}

// The test does not assume that ids grow in the order of creation, so it compares the ids in the
// two delete requests with each other and not with first and second.
TEST_F(ControlDeviceTest, DoneDeletesEverySessionInTheOrderOfTheirIds)
{
    const VardenoGuid first = NewSession();
    const VardenoGuid second = NewSession();
    const std::uint8_t features = 0;
    ASSERT_EQ(VardenoStartSession(&first, &features), 0u);
    ASSERT_EQ(VardenoStartSession(&second, &features), 0u);
    // Holds the sessions themselves, so their connection ids can still be read after the device
    // has dropped them.
    const std::shared_ptr<Session> sessions[] = {device->FindSession(IdOf(first)), device->FindSession(IdOf(second))};
    recorder.Clear();
    // Gives up the fixture's own hold on the device before Done is called.
    device.reset();

    EXPECT_EQ(VardenoDone(), 0u);
    const auto deletes = recorder.Requests(Code(RequestCode::DeleteSession));
    ASSERT_EQ(deletes.size(), 2u);
    const auto a = BlockOf<Request::SessionOnly>(deletes[0]).SessionId;
    const auto b = BlockOf<Request::SessionOnly>(deletes[1]).SessionId;
    EXPECT_LT(a, b);
    for (const auto& session : sessions) {
        EXPECT_EQ(session->GetConnectionId(), 0u);
    }
    EXPECT_TRUE(driver.Filter().Sessions().empty());
    // With the device gone the call gives 21, not the 2 of an unknown session.
    EXPECT_EQ(VardenoStopSession(&first), 21u);
}

// Requests 10 and 27 answered by the test: count entries of volume and path.
ControlAnswer ModifiedFilesAnswer(std::uint32_t count,
                                  const std::vector<std::pair<std::u16string, std::u16string>>& entries)
{
    // A 4-byte count followed by the records, zero-filled at first. count is passed separately
    // from the entries, so a test can make the two disagree, as the case with count 7 and one
    // record does.
    std::vector<std::byte> bytes(4 + entries.size() * sizeof(Record::ModifiedFile));
    std::memcpy(bytes.data(), &count, 4);
    auto* records = reinterpret_cast<Record::ModifiedFile*>(bytes.data() + 4);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        records[i].VolumeName.SetText(entries[i].first);
        records[i].Path.SetText(entries[i].second);
    }
    // Taken before the move, which leaves the vector empty.
    const auto size = static_cast<std::uint32_t>(bytes.size());
    return ControlAnswer{0, size, std::move(bytes)};
}

// Each driver record names a volume and a path on it, and the client gets the two as one DOS path.
// \Data\a.txt on HarddiskVolume2 becomes C:\Data\a.txt, and \server\share\a.txt on \Device\Mup
// gets a second leading backslash instead of a drive.
TEST_F(ControlDeviceTest, ModifiedFileListsArriveAsDosPaths)
{
    const VardenoGuid id = NewSession();
    const std::u16string system = u"\\Device\\HarddiskVolume2";
    struct Case {
        const char* name;
        std::uint32_t wanted;
        std::uint32_t bufferSize;
        std::optional<ControlAnswer> driver;
        std::uint32_t status;
        std::uint32_t neededSize;  // written back on 122
        std::vector<std::u16string> paths;
        // False where the call must be refused before the driver is asked.
        bool sent;
    };
    // Room for three client paths of 65536 bytes each behind a 4-byte count: 196612 bytes.
    const std::uint32_t three = 3 * 65536 + 4;
    // In the oversized case the client's own list would still fit 32 bits: 64528 * 65536 + 4 =
    // 4228907012, below 4294967296. That size cannot be the ground for 87; the driver's records
    // hold a volume name besides the path.
    const Case cases[] = {
        {"buffer one byte short", 3, three - 1, std::nullopt, 122, three, {}, false},
        {"nothing asked for", 0, three, std::nullopt, 87, 0, {}, false},
        {"a list too large to size in 32 bits", 64528, 0xFFFFFFFF, std::nullopt, 87, 0, {}, false},
        {"fewer files than asked for", 3, three,
         ModifiedFilesAnswer(2, {{system, u"\\Data\\a.txt"}, {system, u"\\Data\\b.txt"}}), 0, 0,
         {u"C:\\Data\\a.txt", u"C:\\Data\\b.txt"}, true},
        {"a file of a network share", 1, 65540, ModifiedFilesAnswer(1, {{u"\\Device\\Mup", u"\\server\\share\\a.txt"}}),
         0, 0, {u"\\\\server\\share\\a.txt"}, true},
        {"a volume without a DOS name", 3, three,
         ModifiedFilesAnswer(2, {{system, u"\\Data\\a.txt"}, {u"\\Device\\HarddiskVolume9", u"\\b.txt"}}), 1359, 0,
         {u"C:\\Data\\a.txt"}, true},
        {"a driver's count beyond what was asked", 1, 65540,
         ModifiedFilesAnswer(7, {{system, u"\\Data\\a.txt"}}), 0, 0, {u"C:\\Data\\a.txt"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.Clear();
        recorder.SetAnswer([&](const SentRequest&) { return c.driver; });
        const std::size_t capacity = std::min<std::size_t>(c.bufferSize, 4 * 65536 + 4);
        // The real buffer is 262148 bytes, room for four paths, even where the case claims
        // 0xFFFFFFFF. No case expects more than two paths, so the one after the last can be read
        // below.
        std::vector<std::byte> buffer(std::max<std::size_t>(capacity, 4 * 65536 + 4), std::byte{0x51});
        auto* files = reinterpret_cast<VardenoModifiedFiles*>(buffer.data());
        const VardenoModifiedFilesRange range{0, c.wanted};
        std::uint32_t size = c.bufferSize;
        EXPECT_EQ(VardenoGetModifiedFilesByProcess(&id, 77, &range, files, &size), c.status);
        EXPECT_EQ(recorder.Requests().size(), c.sent ? 1u : 0u);
        if (c.status == 122) {
            EXPECT_EQ(size, c.neededSize);
        }
        if (c.sent) {
            // Holds for the failing case too: with 1359 the count is 1 and the path before the bad
            // volume is complete.
            EXPECT_EQ(files->count, c.paths.size());
            for (std::size_t i = 0; i < c.paths.size(); ++i) {
                EXPECT_EQ(std::u16string(files->paths[i]), c.paths[i]);
            }
            // The next path is as the client left it.
            EXPECT_EQ(files->paths[c.paths.size()][0], u'\x5151');
        }
    }

    // A path the driver did not terminate.
    ControlAnswer unterminated = ModifiedFilesAnswer(1, {{system, u"x"}});
    // Overwrites 65536 bytes from just behind the count, so no zero unit is left in that stretch
    // of the record. The call must answer 13 instead of delivering such a text.
    std::memset(unterminated.output.data() + 4, 0x41, 65536);
    recorder.SetAnswer([&](const SentRequest&) { return unterminated; });
    std::vector<std::byte> buffer(65540);
    const VardenoModifiedFilesRange one{0, 1};
    std::uint32_t size = 65540;
    EXPECT_EQ(VardenoGetModifiedFilesByConnection(&id, 5, &one, reinterpret_cast<VardenoModifiedFiles*>(buffer.data()),
                                                  &size),
              13u);
}

TEST_F(ControlDeviceTest, ProcessAndConnectionRecordsAreCheckedBeforeTheClientSeesThem)
{
    auto process = std::make_unique<VardenoProcessInformation>();
    const std::uint64_t self =
        Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(::getpid())).value();
    ASSERT_EQ(VardenoGetProcessInformation(self, process.get()), 0u);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // The expected image is the test program's own path with backslashes, on drive Z:, so /tmp/t
    // would be Z:\tmp\t.
    std::replace(exe.begin(), exe.end(), '/', '\\');
    EXPECT_EQ(std::u16string(process->imagePath), u"Z:" + std::u16string(exe.begin(), exe.end()));
    EXPECT_EQ(process->processId, self);
    EXPECT_EQ(process->value2, static_cast<std::uint32_t>(::getpid()));

    // An image on a volume that has no DOS name: the client's record keeps what it held.
    auto record = std::make_unique<Record::ProcessInformation>();
    const std::u16string volume = u"\\Device\\HarddiskVolume9";
    std::memcpy(record->TextArea.bytes.data(), volume.data(), volume.size() * 2);
    // The length counts bytes, not units: 23 units of two bytes make 46.
    record->VolumeNameLength.Set(static_cast<std::uint16_t>(volume.size() * 2));
    recorder.SetAnswer([&](const SentRequest&) { return RecordAnswer(*record); });
    // A marker that has to outlive the failed call, which shows that the client's record is not
    // overwritten when the conversion fails.
    process->value5 = 0xABCD;
    EXPECT_EQ(VardenoGetProcessInformation(1, process.get()), 1359u);
    EXPECT_EQ(process->value5, 0xABCDu);

    // Every byte of the connection record reaches the client, its texts terminated.
    Record::NetworkConnectionInformation connection;
    connection.UserSid.SetText(u"S-1-5-21-7");
    connection.Address.bytes.fill(0x31);  // 65 units of '1' and no terminator
    connection.Port.Set(445);
    connection.ConnectionId.Set(9);
    // The two values differ in every byte, so swapped fields or a wrong offset would show.
    connection.Value1.Set(0x11223344);
    connection.Value2.Set(0x55667788);
    recorder.SetAnswer([&](const SentRequest&) { return RecordAnswer(connection); });
    VardenoNetworkConnectionInformation information{};
    EXPECT_EQ(VardenoGetNetworkConnectionInformation(9, &information), 0u);
    EXPECT_EQ(std::u16string(information.userSid), u"S-1-5-21-7");
    // Of the 65 units the last gives way to the terminator, which leaves 64. Each is 0x3131, made
    // of two filler bytes.
    EXPECT_EQ(std::u16string(information.address), std::u16string(64, u'\x3131'));
    EXPECT_EQ(information.port, 445u);
    EXPECT_EQ(information.value1, 0x11223344u);
    EXPECT_EQ(information.value2, 0x55667788u);
}

}  // namespace
}  // namespace Morvane::Kernel::Vardeno::Dll::Testing

namespace Morvane::Kernel::Vardeno::Dll::Testing {
namespace {

// Follows the device from a missing driver to a second Done. Version 0 gives 21 with and without a
// driver, so the version alone is enough to refuse it; kApiVersion fails only until the driver has
// started.
TEST(ControlDeviceLifecycle, InitCreatesAnInstanceForAnyVersionButZeroAndALoadedDriver)
{
    Morvane::Testing::ScopedMachineRoot root;
    EXPECT_EQ(VardenoInit(0), 21u);
    EXPECT_EQ(VardenoInit(kApiVersion), 21u) << "no driver yet";
    EXPECT_FALSE(ControlDevice::GetInstance(0));

    Platform::DriverSim::DriverStandIn driver;
    ASSERT_EQ(driver.Start(), 0u);
    EXPECT_EQ(VardenoInit(0), 21u);
    EXPECT_FALSE(ControlDevice::GetInstance(0));
    {
        // The version is traced, never compared: an older or newer client is served. The trace
        // frame the device opens sends its lines to the debugger output, which the capture reads.
        namespace Registry = Platform::Registry;
        Registry::Key key;
        ASSERT_EQ(Registry::CreateKey(Registry::LocalMachine(), L"SOFTWARE\\Morvane\\Vardeno", Registry::Access::Write,
                                      key),
                  0u);
        const std::uint32_t debugger = 4;
        // Has to be written before VardenoInit, which is the call whose trace line the capture
        // waits for.
        ASSERT_EQ(Registry::SetValue(key, L"TraceOutput", Registry::ValueType::Dword, &debugger, 4), 0u);
        TraceCapture traces;
        EXPECT_EQ(VardenoInit(17), 0u);
        // The line must carry [T] and appear once.
        EXPECT_EQ(traces.Count(L": created, api version 17", L"T"), 1u);
    }
    const auto first = ControlDevice::GetInstance(0);
    ASSERT_TRUE(first);
    // A second Init succeeds and keeps the existing instance instead of replacing it.
    EXPECT_EQ(VardenoInit(kApiVersion), 0u);
    EXPECT_EQ(ControlDevice::GetInstance(0), first);

    // An instance dropped while a call still holds it: its requests fail, nothing crashes.
    EXPECT_EQ(VardenoDone(), 0u);
    EXPECT_FALSE(ControlDevice::GetInstance(0));
    std::uint32_t count = 5;
    // Any error will do: first keeps the object alive, but after Done it no longer serves
    // requests.
    EXPECT_NE(first->GetNumberOfModifiedFilesByProcess(Shared::Guid(), 1, count), 0u);
    // Done without an instance is a success, so a client may call it twice.
    EXPECT_EQ(VardenoDone(), 0u);
}

}  // namespace
}  // namespace Morvane::Kernel::Vardeno::Dll::Testing
