// The process and registry protectors over the real process and vendor information
// collections, with recording file information, trust checker and collectors.

#include "protection/decisions/ProcessProtector.h"
#include "protection/decisions/RegistryProtector.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/time/testing/ManualClock.h"
#include "metrics/testing/RecordingAnalyticsCollector.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "protection/processes/windows/ProcessInfoCollection.h"
#include "protection/testing/RecordingProcessProtector.h"
#include "protection/testing/RecordingRegistryProtector.h"
#include "protection/testing/RecordingSignatureVerifier.h"
#include "protection/testing/RecordingTrustStatusChecker.h"
#include "protection/trust/TrustStatusChecker.h"
#include "updates/testing/FakeHashListHandler.h"
#include "updates/testing/RecordingFilteringListManager.h"
#include "protection/tests/SelfDefenseDocuments.h"
#include "protection/vendors/VendorInfoCollection.h"
#include "restoration/testing/RecordingFileInfoProvider.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protection;
using Morvane::Testing::ScopedLogCapture;

namespace {

// The hex thumbprints tie the two halves of the fixture together. The same constant goes into the
// configuration documents and into the file information of the signed images, so a match between
// document and signer does not depend on the literal itself.
const char* const MakerThumbprint = "A9993E364706816ABA3E25717850C26C9CD0D89D";
const char* const ContosoThumbprint = "84983E441C3BD26EBAAE4AA1F95129E5E54670F1";

// These paths are the keys under which the fixture stores file information. Each forged path keeps
// the file name of its genuine counterpart but sits in a user folder. ToolImage and PythonImage
// get no entry in the fixture, so processes started from them have no signer set up.
const std::wstring MakerImage = L"C:\\Program Files\\Morvane\\Tervalis\\tervalis.exe";
const std::wstring MakerHelperImage = L"C:\\Program Files\\Morvane\\Tervalis\\helper.exe";
const std::wstring ForgedMakerImage = L"C:\\Users\\u\\tervalis.exe";
const std::wstring ContosoImage = L"C:\\Contoso\\agent.exe";
const std::wstring ForgedContosoImage = L"C:\\Users\\u\\agent.exe";
const std::wstring ToolImage = L"C:\\Tools\\tool.exe";
const std::wstring PythonImage = L"C:\\Python\\python.exe";

// Builds a running process whose two ids differ, so that mixing them up shows in the expectations:
// id 9 gives internal id 9 and system-wide id 1009. The recorded calls, such as
// "RegisterProcessAccess 9 0", carry the internal one.
ProcessInfo Process(std::uint64_t id, std::wstring image)
{
    ProcessInfo info;
    info.internalId = InternalProcessId(id);
    info.systemWideId = SystemWideProcessId(static_cast<std::uint32_t>(1000 + id));
    info.imagePath = std::move(image);
    // All processes share one image hash, so differing outcomes between cases must come from the
    // path, the signer, the command line or the trust answers.
    info.imageHash = Common::HashFromHexString("0123456789ABCDEF0123456789ABCDEF01234567");
    info.running = true;
    return info;
}

// These constants are initialised at run time in the order they are written, so they must stay
// below the image paths and below Process, whose results they copy. Their ids are distinct because
// the expected call strings identify a process by id alone.
const ProcessInfo Tool = Process(9, ToolImage);
const ProcessInfo MakerHelper = Process(8, MakerHelperImage);
const ProcessInfo Python = [] {
    ProcessInfo info = Process(6, PythonImage);
    info.commandLine = L"python.exe -c evil.py";
    // The parsed form is filled in by hand next to the raw command line, and the two have to
    // agree. Its script, evil.py, is what the interpreter cases expect after "script=", and its
    // "-c" option is what the fixture's rule for python.exe names.
    info.parsedCommandLine = ParsedCommandLine{L"python.exe", std::wstring(L"evil.py"), {L"-c"}, {}};
    return info;
}();
const ProcessInfo Maker = Process(2, MakerImage);
const ProcessInfo ForgedMaker = Process(3, ForgedMakerImage);
const ProcessInfo Contoso = Process(4, ContosoImage);
const ProcessInfo ForgedContoso = Process(5, ForgedContosoImage);

// Renders a process through its own stream operator, so the expected log lines follow that format
// without spelling it out here.
std::string Text(const ProcessInfo& process)
{
    std::ostringstream stream;
    stream << process;
    return stream.str();
}

// The verified flag is a separate argument, so that two files can carry the same issuee and
// thumbprint and differ in nothing but whether the signer was verified. The forged cases rest on
// that difference.
FileInfo Signer(const char* issuee, const char* thumbprint, bool verified)
{
    FileInfo info;
    info.Issuee = Logging::ToWide(issuee);
    info.Thumbprint = Common::HashFromHexString(thumbprint);
    info.SignerVerified = verified;
    return info;
}

// Keeps the messages of Info severity in the order they were logged. Records of other severities
// are dropped, so they neither satisfy nor break an expectation built on this list.
std::vector<std::string> InfoLines(const ScopedLogCapture& log)
{
    std::vector<std::string> lines;
    for (const auto& record : log.Records()) {
        if (record.severity == Logging::Severity::Info) {
            lines.push_back(record.message);
        }
    }
    return lines;
}

// One decision's trust answers: IsTrustedProcess by flags (2 and 7 are the ones asked) and
// IsTrustedOrInstaller.
struct Trust {
    // All answers start as false, so {} in a case means an accessor that nobody vouches for, and
    // {.signatures = true} turns on just the answer to flags 2 while flags 7 still says no.
    bool signatures = false;  // flags 2
    bool accessor = false;    // flags 1, 2 and 4
    bool orInstaller = false;
};

// Members are initialised in the order they are declared, so the protectors stand last, after the
// collections, collectors and checker passed to them, and are destroyed first. The constructor
// body runs after that and loads the documents and file information, which means the fixture's
// protectors exist before there is any configuration.
class ProtectorsTest : public ::testing::Test {
protected:
    ProtectorsTest()
    {
        auto selfDefense = Protection::Testing::SelfDefenseDocument();
        selfDefense->Thumbprints.Morvane = {MakerThumbprint};
        // The entry covers python.exe in any folder when its command line carries the option "c"
        // behind the prefix "-". The Python process, run with "-c", fits it, and its refusals are
        // the ones expected to end in "interpreter".
        selfDefense->Processes.Untrusted.Unsigned = {Protection::Testing::UntrustedEntry("*\\python.exe", Protection::Testing::CommandRule({"-"}, {"c"}))};
        processes.Update(nullptr, selfDefense);

        // The first list holds keys and the second holds values written as key, backslash, value
        // name. SOFTWARE\Fabrikam\Licence therefore stands for the value Licence under
        // SOFTWARE\Fabrikam. Neither list names a hive, while the tests ask with the full
        // HKEY_LOCAL_MACHINE path.
        vendors.AddRestrictedRegistryItem(L"Contoso", std::vector<std::wstring>{L"SOFTWARE\\Contoso"},
                                          std::vector<std::wstring>{L"SOFTWARE\\Fabrikam\\Licence"});
        auto vendorDocument = std::make_shared<Protection::Cfg::VendorProtection>();
        Vpc::VendorAccessMap contoso;
        // The name has to equal the vendor name given with the restricted registry items above,
        // since it is what the two registrations have in common.
        contoso.VendorName = "Contoso";
        contoso.TrustedThumbprints.Thumbprints = {ContosoThumbprint};
        vendorDocument->RestrictionAccessMap.VendorAccessMap = {contoso};
        vendors.Update(nullptr, vendorDocument);

        files->byPath[MakerImage] = Signer("Morvane Software", MakerThumbprint, true);
        files->byPath[MakerHelperImage] = Signer("Morvane Software", MakerThumbprint, true);
        // The thumbprint is the maker's own, but the signer is not verified. The process test
        // expects such a target to be treated like any other program, so a matching thumbprint
        // does not count by itself.
        files->byPath[ForgedMakerImage] = Signer("Morvane Software", MakerThumbprint, false);
        files->byPath[ContosoImage] = Signer("Contoso Ltd", ContosoThumbprint, true);
        files->byPath[ForgedContosoImage] = Signer("Contoso Ltd", ContosoThumbprint, false);
    }

    // Overwrites all three answers of the fixture's checker, so a case inherits nothing from the
    // one before it. Flags 7 is the sum of 1, 2 and 4. The checker's recorded calls are not
    // cleared here.
    void SetTrust(const Trust& answers)
    {
        trust.trustedProcessByFlags[2] = answers.signatures;
        trust.trustedProcessByFlags[7] = answers.accessor;
        trust.trustedOrInstaller = answers.orInstaller;
    }

    Morvane::Testing::ScopedMachineRoot root;
    Common::Testing::ManualClock clock;
    Windows::ProcessInfoCollection processes{clock};
    VendorInfoCollection vendors;
    // The provider is held by shared pointer so that a test can add entries to byPath after the
    // protectors have received it, and can hand the same provider to a trust checker of its own.
    std::shared_ptr<Tervalis::Testing::RecordingFileInfoProvider> files =
        std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>();
    Metrics::Testing::RecordingAnalyticsCollector analytics;
    Metrics::Testing::RecordingStatisticsCollector statistics;
    Protection::Testing::RecordingTrustStatusChecker trust;
    ProcessProtector processProtector{processes, vendors, files, analytics, statistics, trust};
    RegistryProtector registryProtector{processes, vendors, files, analytics, statistics, trust};
};

// The cases fill this struct by position, so the order of the fields matters. An empty target
// stands for a process without a record. The three lists at the end are complete expectations: an
// empty one says that nothing may be logged or recorded there.
struct ProcessCase {
    const char* name;
    boost::optional<ProcessInfo> target;
    ProcessInfo accessor;
    Trust trust;
    bool allowed;
    std::vector<std::string> info;
    std::vector<std::string> statistics;
    std::vector<std::string> analytics;
};

}  // namespace

// Runs one table through CheckProcessAccess. A verified vendor target first asks for trusted
// signatures (flags 2), and a yes ends the matter with two Info lines and no analytics. Otherwise
// the wider test (flags 7) decides for vendor and maker targets, while other targets stay open
// even to an untrusted accessor.
TEST_F(ProtectorsTest, ProcessAccessIsDecidedByVendorMakerAndAccessorTrust)
{
    // In the expected event the accessor's image comes first and the target's follows "path=".
    // Here tool.exe is the one reaching into tervalis.exe.
    const std::string injectMaker = "RegisterEventSelfDefense INJECT_INTO_PROCESS C:\\Tools\\tool.exe path=" +
                                    Logging::ToUtf8(MakerImage);
    // The last digit in the analytics strings is the decision, so "9 1" means process 9 was
    // allowed and "9 0" that it was refused. Refusals also produce a statistics event. With a
    // maker-signed accessor the refusal and its statistics event remain, but the analytics call is
    // missing.
    const std::vector<ProcessCase> cases = {
        {"vendor target, accessor with trusted signatures", Contoso, Tool, {.signatures = true}, true,
         {"Target process " + Text(Contoso) + " is found to be a vendor item.",
          "Accessing process " + Text(Tool) + " is trusted to access process " + Text(Contoso)},
         {}, {}},
        {"vendor target, untrusted accessor", Contoso, Tool, {}, false,
         {"Target process " + Text(Contoso) + " is found to be a vendor item."},
         {"RegisterEventSelfDefense INJECT_INTO_PROCESS C:\\Tools\\tool.exe path=C:\\Contoso\\agent.exe"},
         {"RegisterProcessAccess 9 0"}},
        {"vendor target, trusted accessor by the wider test", Contoso, Tool, {.accessor = true}, true,
         {"Target process " + Text(Contoso) + " is found to be a vendor item."}, {}, {"RegisterProcessAccess 9 1"}},
        {"vendor's signer that does not verify", ForgedContoso, Tool, {}, true, {}, {}, {"RegisterProcessAccess 9 1"}},
        {"target without record, untrusted accessor", boost::none, Tool, {}, true, {}, {}, {"RegisterProcessAccess 9 1"}},
        {"maker's process, untrusted accessor", Maker, Tool, {}, false,
         {"Target Process found to be a Morvane process."}, {injectMaker}, {"RegisterProcessAccess 9 0"}},
        {"maker's process, trusted accessor", Maker, Tool, {.accessor = true}, true, {}, {}, {"RegisterProcessAccess 9 1"}},
        {"maker's signer that does not verify", ForgedMaker, Tool, {}, true, {}, {}, {"RegisterProcessAccess 9 1"}},
        {"maker's process, interpreter accessor", Maker, Python, {}, false,
         {"Target Process found to be a Morvane process."},
         {"RegisterEventSelfDefense INJECT_INTO_PROCESS C:\\Python\\python.exe script=evil.py path=" +
          Logging::ToUtf8(MakerImage) + " interpreter"},
         {"RegisterProcessAccess 6 0"}},
        {"maker's process, untrusted maker-signed accessor: no analytics", Maker, MakerHelper, {}, false,
         {"Target Process found to be a Morvane process."},
         {"RegisterEventSelfDefense INJECT_INTO_PROCESS " + Logging::ToUtf8(MakerHelperImage) + " path=" +
          Logging::ToUtf8(MakerImage)},
         {}},
        {"other process, untrusted accessor", Process(7, L"C:\\Apps\\app.exe"), Tool, {}, true, {}, {},
         {"RegisterProcessAccess 9 1"}},
    };
    for (const ProcessCase& c : cases) {
        // Fresh collectors for each case keep the recorded calls apart, so the lists can be
        // compared whole instead of searching for what was added.
        Metrics::Testing::RecordingAnalyticsCollector caseAnalytics;
        Metrics::Testing::RecordingStatisticsCollector caseStatistics;
        ProcessProtector protector(processes, vendors, files, caseAnalytics, caseStatistics, trust);
        // The answers are set after the protector is built, so the case works only if the
        // protector consults the shared checker at the time of the call.
        SetTrust(c.trust);
        // The capture starts right before the decision and ends with the loop body, so the
        // compared lines belong to this one call.
        ScopedLogCapture log;
        EXPECT_EQ(protector.CheckProcessAccess(c.target, c.accessor), c.allowed) << c.name;
        EXPECT_EQ(InfoLines(log), c.info) << c.name;
        EXPECT_EQ(caseStatistics.Calls(), c.statistics) << c.name;
        EXPECT_EQ(caseAnalytics.Calls(), c.analytics) << c.name;
    }
}

TEST_F(ProtectorsTest, ThreadAccessIsAlwaysAllowedWithoutAskingAnyone)
{
    // With all answers set to false, a true result cannot come from the trust checker. The checks
    // below then confirm that it was not even asked and that no record of any severity was logged.
    SetTrust({});
    ScopedLogCapture log;
    EXPECT_TRUE(processProtector.CheckThreadAccess(Tool));
    EXPECT_TRUE(log.Records().empty());
    EXPECT_TRUE(trust.Calls().empty());
    EXPECT_TRUE(statistics.Calls().empty());
    EXPECT_TRUE(analytics.Calls().empty());
}

namespace {

// Works like ProcessCase, with one more list: trustCalls fixes which trust questions are asked and
// in what order, which tells apart routes that end in the same decision.
struct RegistryCase {
    const char* name;
    std::wstring key;
    boost::optional<std::wstring> value;  // absent: a key access
    ProcessInfo accessor;
    Trust trust;
    bool allowed;
    std::vector<std::string> info;
    std::vector<std::string> statistics;
    std::vector<std::string> analytics;
    std::vector<std::string> trustCalls;
};

// The trailing backslash lets a service name be appended directly. The sibling case spells the
// hive in lower case and uses CurrentControlSet instead, and is still expected to be recognised as
// a stop value.
const std::wstring ServicesKey = L"HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\";
// These are registry value names, not keys. In the cases the first belongs to
// MorvaneTervalisService and the second to MorvaneElmoraService.
const std::wstring OwnValue = L"0693441E-5359-45B7-95CB-19AE4A5437F0";
const std::wstring SiblingValue = L"a88fb702-70ad-4182-ba21-96bec9d9ea7f";

}  // namespace

TEST_F(ProtectorsTest, RegistryAccessIsDecidedByVendorStopPreventionAndDefaultRules)
{
    const std::string toolText = Text(Tool);
    const std::string vendorKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso";
    const std::string vendorValue = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Fabrikam\\Licence";
    // A value is reported as its key, a backslash and its name, so this text ends in
    // "MorvaneTervalisService\Parameters\" followed by the name in OwnValue.
    const std::string parameters = Logging::ToUtf8(ServicesKey) + "MorvaneTervalisService\\Parameters\\" + Logging::ToUtf8(OwnValue);
    // The default route asks a single question, flags 7. The flags 2 question is absent because
    // the key is no vendor item.
    const std::vector<std::string> defaultAsked = {"IsTrustedProcess 9 7 parent"};
    // The table covers three routes. Vendor items ask flags 2 and, on a no, fall through to flags
    // 7, so the Licence value with only the wider trust logs one line and records "9 1". Stop
    // values ask IsTrustedOrInstaller alone: the sibling case is refused although flags 7 would
    // say yes. Everything else takes the default route, including a stop value name one level down
    // under Parameters.
    const std::vector<RegistryCase> cases = {
        {"vendor key, accessor with trusted signatures", L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso", boost::none, Tool,
         {.signatures = true}, true,
         {"Target registry item " + vendorKey + " is found to be a vendor item.",
          "Accessing process " + toolText + " is trusted to access registry key " + vendorKey},
         {}, {}, {"IsTrustedProcess 9 2 parent"}},
        {"vendor value, accessor with trusted signatures", L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Fabrikam", std::wstring(L"Licence"),
         Tool, {.signatures = true}, true,
         {"Target registry item " + vendorValue + " is found to be a vendor item.",
          "Accessing process " + toolText + " is trusted to access registry key value " + vendorValue},
         {}, {}, {"IsTrustedProcess 9 2 parent"}},
        {"vendor value, failing signature, allowed by the default decision", L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Fabrikam",
         std::wstring(L"Licence"), Tool, {.accessor = true}, true,
         {"Target registry item " + vendorValue + " is found to be a vendor item."}, {},
         {"RegisterRegistryAccess 9 1 " + vendorValue}, {"IsTrustedProcess 9 2 parent", "IsTrustedProcess 9 7 parent"}},
        {"vendor key, untrusted accessor", L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso", boost::none, Tool, {}, false,
         {"Target registry item " + vendorKey + " is found to be a vendor item."},
         {"RegisterEventSelfDefense REGISTRY_ACCESS C:\\Tools\\tool.exe path=" + vendorKey},
         {"RegisterRegistryAccess 9 0 " + vendorKey}, {"IsTrustedProcess 9 2 parent", "IsTrustedProcess 9 7 parent"}},
        {"own stop value, trusted or installer", ServicesKey + L"MorvaneTervalisService", OwnValue, Tool,
         {.orInstaller = true}, true, {}, {}, {}, {"IsTrustedOrInstaller 9"}},
        {"sibling stop value in another control set, refused", L"hkey_local_machine\\system\\CurrentControlSet\\Services\\MorvaneElmoraService",
         SiblingValue, Tool, {.accessor = true}, false, {}, {}, {}, {"IsTrustedOrInstaller 9"}},
        {"stop value name on the service's Parameters sub key", ServicesKey + L"MorvaneTervalisService\\Parameters",
         OwnValue, Tool, {.orInstaller = true}, false, {},
         {"RegisterEventSelfDefense REGISTRY_ACCESS C:\\Tools\\tool.exe path=" + parameters},
         {"RegisterRegistryAccess 9 0 " + parameters}, defaultAsked},
        {"another value on the service key", ServicesKey + L"MorvaneTervalisService", std::wstring(L"Start"), Tool,
         {.accessor = true}, true, {}, {},
         {"RegisterRegistryAccess 9 1 " + Logging::ToUtf8(ServicesKey) + "MorvaneTervalisService\\Start"}, defaultAsked},
        {"other key, untrusted interpreter", L"HKEY_CURRENT_USER\\Software\\Run", boost::none, Python, {}, false, {},
         {"RegisterEventSelfDefense REGISTRY_ACCESS C:\\Python\\python.exe script=evil.py path=HKEY_CURRENT_USER\\Software\\Run interpreter"},
         {"RegisterRegistryAccess 6 0 HKEY_CURRENT_USER\\Software\\Run"}, {"IsTrustedProcess 6 7 parent"}},
        {"other key, untrusted maker-signed accessor: no analytics", L"HKEY_CURRENT_USER\\Software\\Run", boost::none,
         MakerHelper, {}, false, {},
         {"RegisterEventSelfDefense REGISTRY_ACCESS " + Logging::ToUtf8(MakerHelperImage) +
          " path=HKEY_CURRENT_USER\\Software\\Run"},
         {}, {"IsTrustedProcess 8 7 parent"}},
        {"vendor key holding a line break", L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso\n2026 forged line", boost::none, Tool,
         {.signatures = true}, true,
         {"Target registry item " + vendorKey + "\\n2026 forged line is found to be a vendor item.",
          "Accessing process " + toolText + " is trusted to access registry key " + vendorKey + "\\n2026 forged line"},
         {}, {}, {"IsTrustedProcess 9 2 parent"}},
    };
    for (const RegistryCase& c : cases) {
        Metrics::Testing::RecordingAnalyticsCollector caseAnalytics;
        Metrics::Testing::RecordingStatisticsCollector caseStatistics;
        // The checker is new for each case as well, unlike in the process test, because its list
        // of calls is compared too and would otherwise grow from case to case.
        Protection::Testing::RecordingTrustStatusChecker caseTrust;
        caseTrust.trustedProcessByFlags = {{2, c.trust.signatures}, {7, c.trust.accessor}};
        caseTrust.trustedOrInstaller = c.trust.orInstaller;
        RegistryProtector protector(processes, vendors, files, caseAnalytics, caseStatistics, caseTrust);
        ScopedLogCapture log;
        // An absent value selects the key check. An empty string would still count as a value,
        // since the test is for presence and not for content.
        const bool allowed = c.value ? protector.CheckValueAccess(c.key, *c.value, c.accessor)
                                     : protector.CheckKeyAccess(c.key, c.accessor);
        EXPECT_EQ(allowed, c.allowed) << c.name;
        // For the key holding a line break the expected text has a backslash and the letter n in
        // its place, so a key name cannot start a log line of its own.
        EXPECT_EQ(InfoLines(log), c.info) << c.name;
        EXPECT_EQ(caseStatistics.Calls(), c.statistics) << c.name;
        EXPECT_EQ(caseAnalytics.Calls(), c.analytics) << c.name;
        EXPECT_EQ(caseTrust.Calls(), c.trustCalls) << c.name;
    }
}

TEST_F(ProtectorsTest, AStopFlagValueIsWrittenByAVerifiedMicrosoftSignedInstallerOnlyAndNothingIsRecorded)
{
    // The real trust status checker: msiexec.exe whose verified signer names Microsoft and whose
    // signature the verifier trusts is an installer; a copy signed by nobody is not.
    const std::wstring installerImage = L"C:\\Windows\\System32\\msiexec.exe";
    const std::wstring copiedImage = L"C:\\Users\\u\\msiexec.exe";
    files->byPath[installerImage].Issuee = L"Microsoft Windows";
    files->byPath[installerImage].SignerVerified = true;
    // The copy claims the same issuee, but its SignerVerified is left untouched and its path is
    // missing from the verifier's trusted list, so a name alone has to fail.
    files->byPath[copiedImage].Issuee = L"Microsoft Windows";
    auto verifier = std::make_shared<Protection::Testing::RecordingSignatureVerifier>();
    verifier->trusted = {installerImage};
    Tervalis::Testing::RecordingFilteringListManager lists;
    // The checker is given the same file information as the protector. It and the lists are
    // declared before the protector and so are destroyed after it.
    Windows::TrustStatusChecker checker(lists, processes, verifier, std::make_shared<Tervalis::Testing::FakeHashListHandler>(),
                                        files);
    // This protector uses the fixture's collectors, so the empty checks at the end cover all three
    // calls together, the two refusals included.
    RegistryProtector protector(processes, vendors, files, analytics, statistics, checker);

    const std::wstring key = ServicesKey + L"MorvaneTervalisService";
    ScopedLogCapture log;
    EXPECT_TRUE(protector.CheckValueAccess(key, OwnValue, Process(11, installerImage)));
    EXPECT_FALSE(protector.CheckValueAccess(key, OwnValue, Process(12, copiedImage)));
    // Tool has no file information and is no installer, so it shows that an ordinary program is
    // refused as well.
    EXPECT_FALSE(protector.CheckValueAccess(key, OwnValue, Tool));
    EXPECT_TRUE(statistics.Calls().empty());
    EXPECT_TRUE(analytics.Calls().empty());
    EXPECT_TRUE(InfoLines(log).empty());
}

// Needs no fixture, since the recording protectors decide nothing and answer from their own
// members.
TEST(RecordingProtectors, RecordEveryCallAndAnswerFromTheirMembers)
{
    Protection::Testing::RecordingProcessProtector processes;
    // Just one answer is changed. The thread check below still returns true, which shows that each
    // kind of access has an answer of its own.
    processes.processAccess = false;
    EXPECT_FALSE(processes.CheckProcessAccess(boost::none, Tool));
    EXPECT_FALSE(processes.CheckProcessAccess(Maker, Tool));
    EXPECT_TRUE(processes.CheckThreadAccess(Tool));
    // A missing target is written as "-", and the target's id comes before the accessor's: "2 9"
    // is Tool reaching for Maker.
    EXPECT_EQ(processes.Calls(), (std::vector<std::string>{"CheckProcessAccess - 9", "CheckProcessAccess 2 9", "CheckThreadAccess 9"}));

    Protection::Testing::RecordingRegistryProtector registry;
    registry.valueAccess = false;
    EXPECT_TRUE(registry.CheckKeyAccess(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\A", Tool));
    EXPECT_FALSE(registry.CheckValueAccess(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\A", L"Run", Tool));
    // The value name stands between the key and the accessor's id, so a key access and a value
    // access on the same key stay distinguishable.
    EXPECT_EQ(registry.Calls(), (std::vector<std::string>{"CheckKeyAccess HKEY_LOCAL_MACHINE\\SOFTWARE\\A 9",
                                                          "CheckValueAccess HKEY_LOCAL_MACHINE\\SOFTWARE\\A Run 9"}));
}
