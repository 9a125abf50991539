// The test service in-process: its switches, its contract and registration data, the HRESULTs of
// IVardenoService through the RPC over a recording driver API, the session's rules and callbacks,
// and the delayed binding of the driver API.

#include "kernel/win/vardeno/control/service/DriverApiLoading.h"
#include "kernel/win/vardeno/control/service/ServiceModule.h"
#include "kernel/win/vardeno/control/service/Session.h"
#include "kernel/win/vardeno/control/service/Switches.h"
#include "kernel/win/vardeno/control/service/VardenoServiceObject.h"
#include "kernel/win/vardeno/control/service/contract/VardenoServiceContract.h"
#include "kernel/win/vardeno/control/service/testing/RecordingDriverApi.h"

#include "common/testing/ScopedMachineRoot.h"
#include "core/common/Error.h"
#include "core/common/ErrorRecordKinds.h"
#include "platform/com/ClassRegistration.h"
#include "platform/com/ComClient.h"
#include "platform/com/ComServer.h"
#include "platform/environment/Environment.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/trust/TrustTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace Morvane::Kernel::Vardeno::Control {
namespace {

namespace Com = Platform::Com;
using Contract::Slot;
using Testing::RecordingDriverApi;

// The proxy takes slots as plain numbers, and a scoped enumeration does not convert by itself.
std::uint32_t SlotOf(Slot slot)
{
    return static_cast<std::uint32_t>(slot);
}

// A valid set of creation arguments, in which only the storage size can be varied. The folder for
// recovered files is left out on purpose, so these calls also exercise the null text.
Com::Value Parameters(std::int64_t storageSize = 1024)
{
    Contract::SessionParameters parameters;
    parameters.StorageVolume = u"C:\\";
    parameters.RecoveredFilesFolder = std::nullopt;
    parameters.StorageSize = storageSize;
    parameters.MaxFiles = 1024;
    parameters.MaxFileSize = 1024;
    return Contract::ToValue(parameters);
}

// The cases fix four rules: a switch begins with a slash or a dash, its case does not matter, it
// must be a whole word, and a registration switch wins over /Service wherever it stands.
// UnregServer also wins over an earlier RegServerPerUser. The slash may follow other text, as in
// x/UnregServerPerUser, and a tab ends a word as a space does.
TEST(ServiceSwitches, RegistrationSwitchesComeFirstAndWordsAreWhole)
{
    const struct {
        const wchar_t* commandLine;
        ServiceSwitch expected;
    } cases[] = {
        {L"", ServiceSwitch::None},
        {L"/Service", ServiceSwitch::Service},
        {L"-service", ServiceSwitch::Service},
        {L"/SERVICE", ServiceSwitch::Service},
        {L"/Services", ServiceSwitch::None},
        {L"-Embedding", ServiceSwitch::None},
        {L"/Service /RegServer", ServiceSwitch::RegServer},
        {L"/RegServerPerUser /UnregServer", ServiceSwitch::UnregServer},
        {L"/regserverperuser", ServiceSwitch::RegServerPerUser},
        {L"x/UnregServerPerUser\t/Service", ServiceSwitch::UnregServerPerUser},
        {L"Service", ServiceSwitch::None},
    };
    for (const auto& c : cases) {
        // The length of the command line is printed to tell which case failed.
        EXPECT_EQ(ParseServiceSwitch(c.commandLine), c.expected) << std::wstring(c.commandLine).size();
    }
}

TEST(ServiceContract, SlotsMemidsAndRecordsAsTheTypeLibraryHasThem)
{
    const auto& methods = Contract::Methods();
    // Slots 0 to 2 belong to the three methods of IUnknown, so the interface's own methods begin
    // at 3.
    std::uint32_t slot = 3;
    std::uint32_t memid = 0x60010000;
    for (const auto& method : methods) {
        // Both counters step once per method, so a method inserted, dropped or moved in the table
        // breaks the check from that point on. Clients call by slot number, which makes the order
        // part of the contract.
        EXPECT_EQ(SlotOf(method.slot), slot++);
        EXPECT_EQ(method.memid, memid++);
    }
    EXPECT_EQ(std::wstring(methods[8].name), L"RestoreFiles");
    EXPECT_EQ(Com::GuidText(Contract::kClassId), L"{38B624CD-0D79-4F04-9FD2-10ACA30A08E8}");
    EXPECT_EQ(Com::GuidText(Contract::kInterfaceId), L"{82F80242-9CF6-4E97-A1AA-081AEB499C2C}");

    // 4294967295 does not fit a signed 32-bit number, so this shows that the size keeps its 64
    // bits on the way into the record and back.
    const auto parameters = Contract::SessionParametersFrom(Parameters(4294967295ll));
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->StorageSize, 4294967295ll);
    EXPECT_FALSE(parameters->RecoveredFilesFolder);
    // A record of one kind is not read as another, even though both travel as the same value type.
    EXPECT_FALSE(Contract::RangeFrom(Parameters()));
    // A negative start survives the round trip; the contract layer carries it and does not judge
    // it.
    EXPECT_EQ(Contract::RangeFrom(Contract::ToValue(Contract::Range{-1, 2100}))->Start, -1);

    // A null passes the check of kinds, which leaves it to the method itself to refuse it, as
    // GetSession does with InvalidArgument further down.
    EXPECT_TRUE(Contract::ArgumentsMatch(methods[1], {Com::Value::Null()}));
    // A list that is too short or holds a value of another kind does not match. Over the RPC such
    // a call ends in BadStub.
    EXPECT_FALSE(Contract::ArgumentsMatch(methods[2], {Com::Value::Bstr(u"x")}));
    EXPECT_FALSE(Contract::ArgumentsMatch(methods[3], {Com::Value::Bstr(u"x"), Com::Value::Int64(0)}));
}

TEST(ServiceContract, RegistrationDataIsWrittenAndRemoved)
{
    // Declared first, so that the registry writes below land in the test's own root and not in the
    // registry other tests see.
    Morvane::Testing::ScopedMachineRoot root;
    const std::wstring module = L"C:\\Program Files\\Morvane\\Vardeno Control\\service.exe";
    ASSERT_EQ(Contract::RegisterClassData(module), 0u);
    ASSERT_EQ(Contract::SetLocalService(Contract::kServiceName), 0u);
    const auto registration = Com::FindClassRegistration(Contract::kClassId);
    ASSERT_TRUE(registration);
    // The path is registered in quotes because it contains spaces; without them a command line
    // would break at the first one.
    EXPECT_EQ(registration->localServer, L"\"" + module + L"\"");
    EXPECT_EQ(registration->localService, L"Vardeno Service");
    const auto& classes = Platform::Registry::Predefined(Platform::Registry::Root::ClassesRoot);
    EXPECT_EQ(Platform::Registry::GetString(classes, L"VardenoLib.VardenoService\\CurVer", L""),
              L"VardenoLib.VardenoService.1");
    EXPECT_EQ(Platform::Registry::GetString(classes, L"CLSID\\{38B624CD-0D79-4F04-9FD2-10ACA30A08E8}\\TypeLib", L""),
              L"{B892225E-FBC3-4313-A431-1ED31CEEA936}");

    // Passing nothing takes the service name away but leaves the class registered, which turns it
    // back into a plain local server.
    ASSERT_EQ(Contract::SetLocalService(std::nullopt), 0u);
    EXPECT_EQ(Com::FindClassRegistration(Contract::kClassId)->localService, L"");
    // Class data and application id are removed by separate calls, and the checks below need both:
    // the first for the class registration, the second for the local service entry.
    ASSERT_EQ(Contract::UnregisterClassData(), 0u);
    ASSERT_EQ(Contract::RemoveAppId(), 0u);
    EXPECT_FALSE(Com::FindClassRegistration(Contract::kClassId));
    EXPECT_FALSE(Contract::GetLocalService());
    Platform::Registry::Key clsid;
    // The shared CLSID key must outlive the removal; only the class's own key beneath it may go.
    EXPECT_EQ(Platform::Registry::OpenKey(classes, L"CLSID", Platform::Registry::Access::Read, clsid), 0u);
}

// The COM object served in-process over the recording driver API.
class ServedObject : public ::testing::Test {
protected:
    // The class must be registered and the server running before the activation, since
    // CoCreateInstance has to find the one and reach the other.
    void SetUp() override
    {
        ASSERT_EQ(Contract::RegisterClassData(L"C:\\service.exe"), 0u);
        ASSERT_EQ(server.Start(), 0u);
        ASSERT_EQ(Com::CoCreateInstance(Contract::kClassId, Contract::kInterfaceId, object), Com::HResult::Ok);
    }

    // Returns the HRESULT of the method; values the method hands back go to `outs` when the test
    // passes one.
    std::uint32_t Call(Slot slot, const std::vector<Com::Value>& arguments = {}, std::vector<Com::Value>* outs = nullptr)
    {
        return object->Call(SlotOf(slot), arguments, outs);
    }

    // The order of these members matters. Each is built on those above it, and destruction runs
    // the other way: the proxy lets go first, then the server stops, then the service, the driver
    // fake and the root go.
    Morvane::Testing::ScopedMachineRoot root;
    RecordingDriverApi api;
    Service module{api};
    Com::LocalServer server{{VardenoServiceClass(module)}};
    std::unique_ptr<Com::ObjectProxy> object;
};

TEST_F(ServedObject, EveryMethodWithoutASessionFailsWithElementNotFound)
{
    // The arguments are all of the right kinds, so that each failure can only come from the absent
    // session and not from the argument check.
    const std::pair<Slot, std::vector<Com::Value>> calls[] = {
        {Slot::GetSession, {Com::Value::GuidPointer()}},
        {Slot::Track, {Com::Value::Bstr(u"C:\\*"), Contract::ToValue(Contract::Range{0, 2100})}},
        {Slot::Protect, {Com::Value::Bstr(u"C:\\a"), Com::Value::Int32(0)}},
        {Slot::Trust, {Com::Value::Bstr(u"signed")}},
        {Slot::StartSession, {}},
        {Slot::StopSession, {}},
        {Slot::DeleteSession, {}},
        {Slot::RestoreFiles, {}},
    };
    for (const auto& [slot, arguments] : calls) {
        // 0x490 is 1168, the Windows code for an element not found, carried in the Win32 facility.
        EXPECT_EQ(Call(slot, arguments), 0x80070490u) << SlotOf(slot);
    }
    // The session is looked for before anything else, so the driver hears nothing of these calls.
    EXPECT_TRUE(api.calls.empty());
}

TEST_F(ServedObject, TheResultsOfTheContract)
{
    // The cast makes -1 into 4294967295 before it widens to 64 bits, so the size arrives as a
    // large positive number and must reach the driver unchanged.
    ASSERT_EQ(Call(Slot::CreateSession, {Parameters(static_cast<std::uint32_t>(-1))}), Com::HResult::Ok);
    EXPECT_EQ(api.lastParameters.storageSize, 4294967295u);
    EXPECT_EQ(api.lastParameters.recoveredFilesFolder[0], u'\0') << "a null BSTR is an empty text";
    // The session hands the driver a callback for process events but leaves the one for file reads
    // empty.
    EXPECT_NE(api.lastParameters.onProcessCreateDelete, nullptr);
    EXPECT_EQ(api.lastParameters.onFileRead, nullptr);

    // One service holds one session at a time; a second creation is refused with the out-of-memory
    // result and the first session stays, as the GetSession below shows.
    EXPECT_EQ(Call(Slot::CreateSession, {Parameters()}), Com::HResult::OutOfMemory);
    EXPECT_EQ(Call(Slot::GetSession, {Com::Value::Null()}), Com::HResult::InvalidArgument);
    std::vector<Com::Value> outs;
    ASSERT_EQ(Call(Slot::GetSession, {Com::Value::GuidPointer()}, &outs), Com::HResult::Ok);
    ASSERT_EQ(outs.size(), 1u);
    // The id is the fixed one of the recording driver, so this proves that it passes through the
    // session and the RPC unaltered.
    EXPECT_EQ(Com::GuidText(outs[0].guid), L"{01234567-89AB-CDEF-0001-020304050607}");

    api.calls.clear();
    // 0x32 is 50, the Windows code for a request that is not supported.
    EXPECT_EQ(Call(Slot::Protect, {Com::Value::Bstr(u"C:\\a"), Com::Value::Int32(3)}), 0x80070032u);
    EXPECT_TRUE(api.calls.empty()) << "type 3 calls no driver function";

    api.results["StartSession"] = 5;
    // The driver's status 5 becomes 0x80070005: facility 7 with the code in the low 16 bits. The
    // failure does not end the session, so the same call succeeds once the result is cleared.
    EXPECT_EQ(Call(Slot::StartSession), 0x80070005u);
    api.results.clear();
    EXPECT_EQ(Call(Slot::StartSession), Com::HResult::Ok);
    // The feature byte the session passes to the driver at every start.
    EXPECT_EQ(api.calls.back().number, 0x1Bu);

    EXPECT_EQ(Call(Slot::DeleteSession), Com::HResult::Ok);
    // The first deletion has already dropped the session, so the second finds none and makes no
    // driver call; Done from the first is still the last entry.
    EXPECT_EQ(Call(Slot::DeleteSession), 0x80070490u);
    EXPECT_EQ(api.Names().back(), "Done");
}

TEST_F(ServedObject, AFailedCreationIsAWin32FacilityResultAndStoresNoSession)
{
    api.results["CreateSession"] = 21;
    // 21 is 0x15, hence 0x80070015.
    EXPECT_EQ(Call(Slot::CreateSession, {Parameters()}), 0x80070015u);
    // A creation that fails halfway is still wound up in full: the session is deleted and the
    // driver API released, in that order.
    EXPECT_EQ(api.Names(), (std::vector<std::string>{"Init", "CreateSession", "DeleteSession", "Done"}));
    // Only the low 16 bits survive the conversion, so 0xE0000001 gives 0x80070001. CreateSession
    // is still set to fail with 21, so a result of 1 also shows that the failure of Init is the
    // one reported.
    api.results["Init"] = 0xE0000001;
    EXPECT_EQ(Call(Slot::CreateSession, {Parameters()}), 0x80070001u);
    EXPECT_EQ(Call(Slot::GetSession, {Com::Value::GuidPointer()}), 0x80070490u);
}

TEST_F(ServedObject, ARaisedErrorFailsTheCallAndTheServerStaysUp)
{
    // What the delay-load failure hook raises when the library cannot be loaded.
    api.raiseOnInit = Common::MakeLibraryError(Common::ErrorLocation{1, "f", "g", 1}, kErrorLibraryNotLoaded,
                                               "libvardeno_driver_api.so")
                          .AddWindowsError(126);
    // 126 is 0x7E: the Windows code is taken out of the raised error and becomes the result of the
    // call, so the exception does not cross the RPC.
    EXPECT_EQ(Call(Slot::CreateSession, {Parameters()}), 0x8007007Eu);
    EXPECT_EQ(Call(Slot::GetSession, {Com::Value::GuidPointer()}), 0x80070490u);
    api.raiseOnInit.reset();
    // Nothing of the failed attempt is left behind, so the same object can create a session as
    // soon as Init works again.
    EXPECT_EQ(Call(Slot::CreateSession, {Parameters()}), Com::HResult::Ok);
    // Calls the contract does not have, or with arguments of other kinds.
    EXPECT_EQ(object->Call(99, {}), 0x80004001u);
    // Track takes a mask and a range; with the range absent the call is refused before it reaches
    // the method.
    EXPECT_EQ(Call(Slot::Track, {Com::Value::Bstr(u"x")}), Com::HResult::BadStub);
}

class SessionTest : public ::testing::Test {
protected:
    // The status starts at 1, so a constructor that forgot to write it would not pass for a
    // success. The session is returned even when the status tells of a failure; callers check
    // lastStatus.
    std::unique_ptr<Session> Create(const std::wstring& volume = L"C:\\")
    {
        std::uint32_t status = 1;
        auto session = std::make_unique<Session>(api, volume, L"C:\\Recovered", 1024, 1024, 1024, status);
        lastStatus = status;
        return session;
    }

    // The callback is static and takes no session, as the driver calls it: the session code itself
    // has to find the live session, which is why a test must hold one while it sends events.
    static void ProcessStarted(std::uint64_t process)
    {
        std::uint32_t event = VARDENO_PROCESS_CREATED;
        Session::OnProcessEvent(process, 1, &event);
    }

    Morvane::Testing::ScopedMachineRoot root;
    RecordingDriverApi api;
    std::uint32_t lastStatus = 0;
};

TEST_F(SessionTest, ATextThatFillsItsFieldGives87BeforeAnyDriverCall)
{
    {
        // 511 characters and the terminating null fill the field exactly; 512 leave no room for
        // the null and are refused with 87.
        auto session = Create(std::wstring(511, L'v'));
        EXPECT_EQ(lastStatus, 0u);
    }
    // The first session has ended with its block, so this also wipes the calls made by its
    // destruction.
    api.calls.clear();
    {
        auto session = Create(std::wstring(512, L'v'));
        EXPECT_EQ(lastStatus, 87u);
    }
    // Checked after the refused session is gone, so neither its construction nor its destruction
    // may have called the driver.
    EXPECT_TRUE(api.calls.empty());
}

TEST_F(SessionTest, TrustedPathsMatchWithoutRegardToCaseAndOnlyExactlySignedIsThePolicy)
{
    auto session = Create();
    ASSERT_EQ(lastStatus, 0u);
    session->Trust(L"Z:\\USR\\BIN\\TAIL");
    // The capital letter makes this a path and not the signature policy, which only the exact word
    // "signed" turns on.
    session->Trust(L"Signed");
    api.processes[100] = {L"Z:\\usr\\bin\\tail", 0};
    api.processes[101] = {L"Z:\\usr\\bin\\sleep", 0};
    api.processes[102] = {L"Z:\\usr\\bin\\tail", 2};  // the driver already judged it
    api.processes[103] = {L"Signed", 0};
    // 100 matches a trusted path in another case; 101 matches none; 102 matches but already
    // carries a marker; 103 has the literal path "Signed"; 104 is unknown to the driver, whose
    // query fails. That leaves 100 and 103.
    for (const std::uint64_t process : {100, 101, 102, 103, 104}) {
        ProcessStarted(process);
    }
    std::vector<std::uint64_t> trusted;
    for (const auto& call : api.calls) {
        if (call.function == "SetProcessTrustStatus") {
            trusted.push_back(call.number);
            EXPECT_EQ(call.second, 1u);
        }
    }
    EXPECT_EQ(trusted, (std::vector<std::uint64_t>{100, 103}));

    // An exit changes nothing.
    const std::size_t before = api.calls.size();
    std::uint32_t exited = VARDENO_PROCESS_EXITED;
    // Process 101 is known to the fake, so a query would have been recorded; an exit does not even
    // lead to that.
    Session::OnProcessEvent(101, 1, &exited);
    EXPECT_EQ(api.calls.size(), before);
}

TEST_F(SessionTest, SignedProcessesAreTrustedByTheTrustTable)
{
    auto session = Create();
    const auto image = root.Path() / "signed-tool";
    std::ofstream(image) << "a signed tool";
    // Only signed-tool gets an entry in the trust table; plain-tool, written next, has none and so
    // counts as unsigned.
    ASSERT_EQ(Platform::Trust::WriteFileEntry(image, Platform::Trust::TrustEntry{0, {0x30}, 0}), 0u);
    const auto unsignedImage = root.Path() / "plain-tool";
    std::ofstream(unsignedImage) << "a plain tool";
    // Drive Z: stands for the root of the file system here, so the image's real path can be given
    // to the session in Windows form.
    api.processes[7] = {L"Z:" + std::filesystem::path(image).make_preferred().wstring(), 0};
    // make_preferred leaves slashes alone on a POSIX system, so they are turned into backslashes
    // by hand.
    for (auto& c : api.processes[7].imagePath) {
        c = c == L'/' ? L'\\' : c;
    }
    api.processes[8] = api.processes[7];
    // Replaces only what follows the last backslash, so both images lie in the same folder and
    // differ in name and signature alone.
    api.processes[8].imagePath.replace(api.processes[8].imagePath.rfind(L'\\') + 1, std::wstring::npos, L"plain-tool");

    ProcessStarted(7);
    EXPECT_NE(api.Names().back(), "SetProcessTrustStatus") << "no signature policy yet";
    session->Trust(L"signed");
    ProcessStarted(7);
    EXPECT_EQ(api.Names().back(), "SetProcessTrustStatus");
    ProcessStarted(8);
    // The process was looked up and then left alone: the query is the last call and no trust
    // status follows it.
    EXPECT_EQ(api.Names().back(), "GetProcessInformation");
}

TEST_F(SessionTest, RestoreAsksForEveryModifyingProcessEachTime)
{
    auto session = Create();
    EXPECT_EQ(session->Restore(), 0u);
    // With no process noted yet, Restore succeeds without calling the driver, so the last entry is
    // still the creation.
    EXPECT_EQ(api.Names().back(), "CreateSession");
    // The four events name the processes 30, 20, 30 and 10. The double 30 is kept once and the
    // list comes out in ascending order, hence 10, 20, 30 below.
    Session::OnFileChanged(u"C:\\a", 30, nullptr, nullptr, 0);
    Session::OnFileDeleted(u"C:\\b", 20, nullptr, 1, 1, 0);
    Session::OnFileRenamed(u"C:\\c", u"C:\\d", 30, 0);
    Session::OnFileOverwritten(u"C:\\e", 10, nullptr, 0);
    // A driver failure for one process must neither stop the others nor show in the result of
    // Restore, which stays 0.
    api.results["RestoreFilesModifiedByProcess"] = 2;
    // The second round expects the same list: processes are not forgotten once a restore has been
    // asked for them.
    for (int round = 0; round < 2; ++round) {
        api.calls.clear();
        EXPECT_EQ(session->Restore(), 0u);
        std::vector<std::uint64_t> restored;
        for (const auto& call : api.calls) {
            restored.push_back(call.number);
        }
        EXPECT_EQ(restored, (std::vector<std::uint64_t>{10, 20, 30}));
    }
}

TEST_F(SessionTest, RulesReachTheDriverAsTheSessionGivesThem)
{
    auto session = Create();
    api.calls.clear();
    // The start is 4294967295 and must arrive as that number, not widened into a negative one.
    EXPECT_EQ(session->Track(L"C:\\Demo\\*", Contract::Range{0xFFFFFFFF, 2100}), 0u);
    EXPECT_EQ(session->Protect(L"C:\\Demo\\a.txt", Contract::ResourceType::ResourceTypeFile), 0u);
    EXPECT_EQ(session->Protect(L"HKLM\\Software\\X", Contract::ResourceType::ResourceTypeRegistry), 0u);
    ASSERT_EQ(api.calls.size(), 3u);
    EXPECT_EQ(api.calls[0].text, L"C:\\Demo\\*");
    EXPECT_EQ(api.calls[0].number, 0xFFFFFFFFu);
    // The recorded number is size plus mask type, so 2100 also says that the mask type was 0.
    EXPECT_EQ(api.calls[0].second, 2100u);
    // A file rule asks for every access bit. The registry rule names only a key, and the session
    // supplies * as the value mask.
    EXPECT_EQ(api.calls[1].number, 0xFFFFFFFFu);
    EXPECT_EQ(api.calls[2].text, L"HKLM\\Software\\X|*");
}

TEST_F(SessionTest, AProcessRuleStartsOnlyAnAbsoluteExistingProgram)
{
    auto session = Create();
    api.calls.clear();
    // 2 is the Windows code for a file not found. A bare name with arguments is not searched for
    // on the path, and an absolute path must exist; neither case reaches the driver.
    EXPECT_EQ(session->Protect(L"sleep 60", Contract::ResourceType::ResourceTypeProcess), 2u);
    EXPECT_EQ(session->Protect((root.Path() / "missing").wstring(), Contract::ResourceType::ResourceTypeProcess), 2u);
    EXPECT_TRUE(api.calls.empty());
    api.results["SelfDefenseAddProcessItem"] = 0;
    EXPECT_EQ(session->Protect(L"/bin/true", Contract::ResourceType::ResourceTypeProcess), 0u);
    ASSERT_EQ(api.Names(), std::vector<std::string>{"SelfDefenseAddProcessItem"});
    // The program is really started and its process is handed to the driver, hence a value other
    // than 0. The full mask in `second` means that the process and thread masks were both full.
    EXPECT_NE(api.calls[0].number, 0u);
    EXPECT_EQ(api.calls[0].second, 0xFFFFFFFFu);
}

TEST_F(SessionTest, ASessionThatEndsAfterTheNextHasBegunLeavesTheDriverApiToIt)
{
    auto older = Create();
    auto newer = Create();
    api.calls.clear();
    older.reset();  // a call held it while the client deleted it and made the next one
    // The older session deletes itself but does not call Done, because that would release the
    // driver API under the newer one. Done comes only when the newer session ends.
    EXPECT_EQ(api.Names(), std::vector<std::string>{"DeleteSession"});
    newer.reset();
    EXPECT_EQ(api.Names(), (std::vector<std::string>{"DeleteSession", "DeleteSession", "Done"}));
}

TEST_F(SessionTest, ProcessRulesFromSeveralClientsAtOnceAreEachKept)
{
    auto session = Create();
    api.calls.clear();
    constexpr int kClients = 8;
    std::vector<std::thread> clients;
    // Atomic because every client thread adds to it; it is read only after all of them have been
    // joined.
    std::atomic<int> failures{0};
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            for (int j = 0; j < 4; ++j) {
                failures += session->Protect(L"/bin/true", Contract::ResourceType::ResourceTypeProcess) != 0 ? 1 : 0;
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Eight clients with four rules each make 32 driver calls; a smaller number would mean that a
    // rule was lost between threads.
    EXPECT_EQ(api.Names().size(), static_cast<std::size_t>(kClients * 4));
}

TEST(StatusSearch, TheFirstWindowsErrorOfTheChain)
{
    const Common::ErrorLocation site{1, "f", "g", 1};
    EXPECT_EQ(StatusSearch(Common::Error(site, 1, L"x").AddWindowsError(2)), 2u);
    // A failing HRESULT outside the Win32 facility holds no Windows code, so the search falls back
    // to 31, the general failure.
    EXPECT_EQ(StatusSearch(Common::Error(site, 1, L"x").AddHResult(0x80004005)), 31u);
    EXPECT_EQ(StatusSearch(Common::Error(site, 1, L"x")), 31u) << "E_UNEXPECTED when none carries a code";
    // An HRESULT of 1 is a success code, and it gives status 0 instead of the fallback.
    EXPECT_EQ(StatusSearch(Common::Error(site, 1, L"x").AddHResult(1)), 0u);
}

// The delayed binding with the program's hooks.
class DelayLoading : public ::testing::Test {
protected:
    // The hooks are shared by the whole process, so the earlier ones are kept here and put back in
    // TearDown; otherwise later tests would load libraries through these.
    void SetUp() override
    {
        previous_ = Platform::DynLib::SetDelayLoadHooks({&DriverApiNotifyHook, &DriverApiFailureHook});
    }
    void TearDown() override { Platform::DynLib::SetDelayLoadHooks(previous_); }

    // Writes the path under the given key in a value named after the library, which is the name
    // the lookup searches for.
    void SetPath(const wchar_t* key, const std::wstring& path, std::uint32_t type = Platform::Registry::ValueType::String)
    {
        ASSERT_EQ(Platform::Registry::PutString(Platform::Registry::LocalMachine(), key, L"libnosuch_api.so", path, type),
                  0u);
    }

    Morvane::Testing::ScopedMachineRoot root;
    Platform::DynLib::DelayLoadHooks previous_;
};

TEST_F(DelayLoading, TheRegisteredPathComesFromTheFirstKeyThatHasOneExpanded)
{
    EXPECT_FALSE(FindRegisteredLibraryPath("libnosuch_api.so"));
    SetPath(L"Software\\Morvane\\CommonComponents", L"%ProgramFiles%\\Morvane\\api.so",
            Platform::Registry::ValueType::ExpandString);
    EXPECT_EQ(FindRegisteredLibraryPath("libnosuch_api.so"), L"C:\\Program Files\\Morvane\\api.so");
    // GlobalComponents is searched before CommonComponents, though this test fills it second; an
    // empty text there counts as no path.
    SetPath(L"Software\\Morvane\\GlobalComponents", L"");
    EXPECT_EQ(FindRegisteredLibraryPath("libnosuch_api.so"), L"C:\\Program Files\\Morvane\\api.so")
        << "an empty value falls through to the second key";
    // Written with the default type, a plain string, so the percent signs come back as they are,
    // unlike the expandable value above.
    SetPath(L"Software\\Morvane\\GlobalComponents", L"%ProgramFiles%\\x.so");
    EXPECT_EQ(FindRegisteredLibraryPath("libnosuch_api.so"), L"%ProgramFiles%\\x.so") << "REG_SZ is not expanded";
}

TEST_F(DelayLoading, WithoutAValueTheLibraryLoadsByName)
{
    // No path is registered for this library, so the hook has nothing to offer and the system's
    // own search finds it.
    Platform::DynLib::DelayLoadedLibrary library("libm.so.6");
    Platform::DynLib::DelayLoadedFunction<double(double)> cosine(library, "cos");
    EXPECT_EQ(cosine(0.0), 1.0);
}

TEST_F(DelayLoading, FailuresRaiseTheErrorsOfTheTable)
{
    Platform::DynLib::DelayLoadedLibrary missing("libnosuch_api.so");
    // A failed Bind leaves the object usable: the same one is bound again below, once a path has
    // been registered.
    try {
        missing.Bind("VardenoInit");
        FAIL() << "bound a missing library";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.Code(), kErrorLibraryNotLoaded);
        EXPECT_EQ(std::string(error.Record()->location.file), "core\\winex\\delay_load");
    }
    // A registered path that does not exist fails the same way, with its own error.
    SetPath(L"Software\\Morvane\\GlobalComponents", (root.Path() / "nosuch.so").wstring());
    try {
        missing.Bind("VardenoInit");
        FAIL() << "bound a missing library";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.Code(), kErrorLibraryNotLoaded);
        // 126 is the Windows code for a module that could not be found.
        EXPECT_EQ(StatusSearch(error), 126u);
    }
    // This library does load, so the failure can only come from the function; its code is 127, not
    // 126.
    Platform::DynLib::DelayLoadedLibrary math("libm.so.6");
    try {
        math.Bind("VardenoNoSuchFunction");
        FAIL() << "bound a missing function";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.Code(), kErrorFunctionNotFound);
        EXPECT_EQ(StatusSearch(error), 127u);
    }
}

}  // namespace
}  // namespace Morvane::Kernel::Vardeno::Control

namespace Morvane::Kernel::Vardeno::Control {
namespace {

// The program itself, registered as a plain local server: COM starts it on activation and it
// ends by itself once its last object has gone.
TEST(ServiceProgram, RegisteredAsALocalServerItStartsOnActivationAndEndsWhenIdle)
{
    // The program runs as a child but registers into this same root, which is how the lookups
    // below see what it wrote.
    Morvane::Testing::ScopedMachineRoot root;
    const std::string program = VARDENO_SERVICE_PROGRAM;
    // The single quotes keep a path with spaces one word for the shell.
    ASSERT_EQ(std::system(("'" + program + "' /RegServer").c_str()), 0);
    const auto registration = Com::FindClassRegistration(Contract::kClassId);
    ASSERT_TRUE(registration);
    // Without a service name COM starts the program itself instead of asking for a service.
    EXPECT_EQ(registration->localService, L"");
    EXPECT_EQ(registration->localServer.front(), L'"');

    {
        // The block ends the life of the proxy; while a client held the object the server would
        // not become idle.
        std::unique_ptr<Com::ObjectProxy> object;
        ASSERT_EQ(Com::CoCreateInstance(Contract::kClassId, Contract::kInterfaceId, object), Com::HResult::Ok);
        // The result comes from the service itself, so it proves that the started program answers
        // and that it has no session yet.
        EXPECT_EQ(object->Call(SlotOf(Slot::GetSession), {Com::Value::GuidPointer()}), 0x80070490u);
    }
    const auto endpoint = Com::ClassEndpoint(Contract::kClassId);
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
        // The endpoint's file goes away with the server. The loop waits 30 seconds at least, 3000
        // rounds of 10 ms, before it gives up.
        ended = !std::filesystem::exists(endpoint);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "the server ends after its idle delay";

    // Uses a dash and small letters where the registration used a slash and capitals, so both
    // spellings are tried on the real program.
    ASSERT_EQ(std::system(("'" + program + "' -unregserver").c_str()), 0);
    EXPECT_FALSE(Com::FindClassRegistration(Contract::kClassId));
}

}  // namespace
}  // namespace Morvane::Kernel::Vardeno::Control
