/*
 * Checks the documents that the server writes for typed responses. Respond sends a response
 * through the fixture and gives back the status, the raw body and the parsed JSON; most tests
 * compare the JSON, and the raw text is searched where layout or a forbidden value matters.
 * Responses naming image paths or process ids also draw on the fixture's processes and fileInfo,
 * which therefore have to be filled first. The last test checks the path comparison and hash that
 * grouping by image path relies on.
 */
#include "ServerFixture.h"

#include "protocol/server/ImagePathGrouping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Http::Testing;
namespace P = Morvane::Dravik::Tervalis::Protocol;
using Morvane::Dravik::Common::InternalTag;
using Morvane::Dravik::Common::ProcessID;
using Morvane::Dravik::Common::SystemWideTag;

class ResponseDocuments : public ServerFixture {
protected:
    void AddProcess(std::uint64_t internalId, std::uint32_t pid, const std::wstring& image, bool running = true,
                    boost::optional<Protection::MonitoredReason> reason = boost::none)
    {
        ProcessInfo info;
        info.internalId = ProcessID<InternalTag>(internalId);
        info.systemWideId = ProcessID<SystemWideTag>(pid);
        info.imagePath = image;
        info.running = running;
        processes->AddProcess(info);
        // The reason is set by internal id, so the process has to be in the list first. Without a
        // reason nothing is set, and the process adds none to its group.
        if (reason) {
            processes->SetMonitoredReason(info.internalId, reason);
        }
    }
};

TEST_F(ResponseDocuments, StatesAreTenFlagsFromAutoFileRestoreToSessionEnabled)
{
    const Answer answer =
        Respond(P::GetStatesResponse{true, false, true, false, true, false, true, false, true, false});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json, ParseJson(R"({"autoFileRestore": true, "backupProtectionEnabled": false,
        "backupProtectionWhitelistEnabled": true, "cryptominingProtectionEnabled": false,
        "fileProtectionEnabled": true, "selfDefenseEnabled": false, "sessionEnabled": true,
        "mbrProtectionEnabled": false, "mlTelemetryEnabled": true, "networkFileProtectionEnabled": false})"));
    // Comparing parsed JSON ignores layout and member order, so the raw text is checked as well:
    // tabs, spaces around the colon, and members sorted by name, which puts autoFileRestore first
    // and sessionEnabled last. With start position 0, rfind gives 0 only when the body begins with
    // this text.
    EXPECT_EQ(answer.body.rfind("{\n\t\"autoFileRestore\" : true,", 0), 0u) << answer.body;
    EXPECT_NE(answer.body.find("\t\"sessionEnabled\" : true\n}"), std::string::npos) << answer.body;
}

TEST_F(ResponseDocuments, StatisticsAreSixUnsigned64BitCounters)
{
    // The last counter is the largest unsigned 64-bit value; written as signed it would turn into
    // -1, and as a double it would lose digits.
    const Answer answer = Respond(P::GetStatisticsResponse{1, 2, 3, 4, 5, 18446744073709551615ULL});
    EXPECT_EQ(answer.json, ParseJson(R"({"blocked": 1, "trusted": 2, "restored": 3, "whiteListCount": 4,
        "blackListCount": 5, "backupWhiteListCount": 18446744073709551615})"));
}

TEST_F(ResponseDocuments, PolicyHasSixArraysEvenEmptyEightFlagsAndNoPasswordMembers)
{
    // The values cover the edges: empty lists still appear as [], action 7 has no name and becomes
    // "unknown", and nine flags go in while eight come out. The password hash is given so that its
    // absence from the document can be checked.
    const P::PolicyPlan plan{{L"C:\\backup.exe"}, {}, {}, {L"C:\\ok.exe", L"C:\\Zo\u00e9.exe"}, {L"host\\user"}, {},
                             P::DetectionAction::AlertTerminate, P::DetectionAction(7),
                             true, false, true, false, true, false, true, false,
                             true, L"C:\\Recovered", std::string("secret-hash")};
    const Answer answer = Respond(P::GetPolicyResponse{plan});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json, ParseJson(R"({
        "BackupProtectionWhitelist": ["C:\\backup.exe"], "ProcessBlacklist": [], "UnmonitoredFilelist": [],
        "ProcessWhitelist": ["C:\\ok.exe", "C:\\Zo\u00e9.exe"], "ConnectionBlacklist": ["host\\user"],
        "ConnectionWhitelist": [],
        "CryptominingActionOnDetection": "AlertTerminate", "RansomwareActionOnDetection": "unknown",
        "BackupAlertEnabled": true, "BackupProtectionEnabled": false, "BackupProtectionWhitelistEnabled": true,
        "CryptominingProtectionEnabled": false, "FileProtectionEnabled": true,
        "NetworkClientProtectionEnabled": false, "SelfDefenseEnabled": true, "NetworkServerProtectionEnabled": false,
        "NetworkClientProtectionRestorePath": "C:\\Recovered"})"));
    // Searches the raw text, so the hash may not appear under any member name.
    EXPECT_EQ(answer.body.find("secret-hash"), std::string::npos);
}

TEST_F(ResponseDocuments, ConnectionItemsSplitAtTheFirstTwoBackslashes)
{
    const struct {
        std::wstring item;
        const char* host;
        const char* domain;
        const char* user;
    } cases[] = {
        {L"hostA\\DOMAIN\\user1", "hostA", "DOMAIN", "user1"},
        {L"hostA\\user1", "hostA", "user1", "user1"},
        {L"alone", "alone", "alone", "alone"},
        {L"h\\d\\u\\more", "h", "d", "u\\more"},
        {L"", "", "", ""},
        {L"\\\\", "", "", ""},
    };
    std::vector<std::wstring> items;
    for (const auto& c : cases) {
        items.push_back(c.item);
    }
    const Answer answer = Respond(P::GetUserConnectionListResponse{items});
    // Stops the test when the sizes differ, as the loop below uses the index of the answer to read
    // cases.
    ASSERT_EQ(answer.json.size(), std::size(cases));
    for (Json::ArrayIndex i = 0; i < answer.json.size(); ++i) {
        Json::Value expected;
        expected["hostName"] = cases[i].host;
        expected["domainName"] = cases[i].domain;
        expected["userName"] = cases[i].user;
        EXPECT_EQ(answer.json[i], expected) << i;
    }
    EXPECT_NE(answer.body.find("\"domainName\" : \"DOMAIN\",\n\t\t\"hostName\" : \"hostA\",\n\t\t\"userName\""),
              std::string::npos)
        << answer.body;
}

TEST_F(ResponseDocuments, PathListEntriesAreProcessImagesWithTheirReason)
{
    fileInfo->byPath[L"C:\\a.exe"].CompanyName = L"Maker \u00e9";
    // Both flags hold for every path in this test. A signed image is reported as critical and can
    // therefore not be blacklisted, the opposite of the unsigned one tested further down.
    processes->morvaneSigned = true;
    processes->interpreterImage = true;
    // The reason has three forms: a known value gives its name, a missing one leaves the member
    // out, and the unnamed value 12 gives "Unknown". The vendor is left out likewise when no
    // company name was found, as for b.exe and c.exe.
    const Answer answer = Respond(P::GetUserPathListResponse{std::vector<P::PathListItem>{
        {L"C:\\a.exe", Cfg::FilterReason::MANUAL}, {L"C:\\b.exe", std::nullopt},
        {L"C:\\c.exe", Cfg::FilterReason(12)}}});
    EXPECT_EQ(answer.json, ParseJson(R"([
        {"canBeBlackListed": false, "iconUrls": {"32x32": "http://127.0.0.1:8080/icons/QzpcYS5leGU="},
         "isCritical": true, "isInterpreter": true, "path": "C:\\a.exe", "vendor": "Maker \u00e9",
         "reason": "Manual"},
        {"canBeBlackListed": false, "iconUrls": {"32x32": "http://127.0.0.1:8080/icons/QzpcYi5leGU="},
         "isCritical": true, "isInterpreter": true, "path": "C:\\b.exe"},
        {"canBeBlackListed": false, "iconUrls": {"32x32": "http://127.0.0.1:8080/icons/QzpcYy5leGU="},
         "isCritical": true, "isInterpreter": true, "path": "C:\\c.exe", "reason": "Unknown"}])"));
    EXPECT_EQ(fileInfo->Calls(), (std::vector<std::string>{"ReadVersionInfo C:\\a.exe", "ReadVersionInfo C:\\b.exe",
                                                           "ReadVersionInfo C:\\c.exe"}));
}

TEST_F(ResponseDocuments, FolderMasksAreWrittenAsImagesWithoutVersionInformationAndNeverLookedUp)
{
    // A company name is planted for the mask itself, so a lookup would show up as a vendor in the
    // answer as well as in the recorded calls.
    fileInfo->byPath[L"C:\\Data\\*"].CompanyName = L"Maker";
    const Answer answer = Respond(P::GetUserPathListResponse{
        std::vector<P::PathListItem>{{L"C:\\Data\\*", Cfg::FilterReason::MANUAL}}, P::PathListItems::Masks});
    EXPECT_EQ(answer.json, ParseJson(R"([
        {"canBeBlackListed": true, "iconUrls": {"32x32": "http://127.0.0.1:8080/icons/QzpcRGF0YVwq"},
         "isCritical": false, "isInterpreter": false, "path": "C:\\Data\\*", "reason": "Manual"}])"));
    EXPECT_TRUE(fileInfo->Calls().empty());
}

TEST_F(ResponseDocuments, AProcessImageThatIsNotTheMakersCanBeBlackListed)
{
    const Answer answer = Respond(P::GetUserPathListResponse{std::vector<P::PathListItem>{{L"C:\\a.exe", {}}}});
    EXPECT_EQ(answer.json[0]["isCritical"], false);
    EXPECT_EQ(answer.json[0]["canBeBlackListed"], true);
}

TEST_F(ResponseDocuments, AWideTextThatIsNoUnicodeTextThrowsBeforeAnythingIsSent)
{
    auto session = NewSession();
    // 0xD800 is half of a surrogate pair and has no UTF-8 form, so the conversion throws. The
    // exception has to reach the caller before any part of a response is sent, which the empty
    // response list confirms.
    EXPECT_THROW(server.Respond(session, P::GetNetworkFileProtectionSettingsResponse{std::wstring(1, wchar_t(0xD800))}),
                 std::range_error);
    EXPECT_TRUE(session->Responses().empty());
}

TEST_F(ResponseDocuments, GraphsLeaveAnEmptySeriesOut)
{
    // A series holding a single 0 is not empty and is written, and each series is judged on its
    // own, so blockedOnly keeps historyBlocked without history. The three counters appear even
    // when they are 0.
    P::GraphsNode full{5, 4, 3, {1, 2}, {0}};
    P::GraphsNode bare{7, 6, 18446744073709551615ULL, {}, {}};
    P::GraphsNode blockedOnly{0, 0, 0, {}, {9}};
    const Answer answer = Respond(P::GetGraphsResponse{{full, bare, blockedOnly}});
    EXPECT_EQ(answer.json, ParseJson(R"([
        {"totalProcesses": 5, "watchedProcesses": 4, "protectedFiles": 3, "history": [1, 2], "historyBlocked": [0]},
        {"totalProcesses": 7, "watchedProcesses": 6, "protectedFiles": 18446744073709551615},
        {"totalProcesses": 0, "watchedProcesses": 0, "protectedFiles": 0, "historyBlocked": [9]}])"));
}

TEST_F(ResponseDocuments, AffectedFilesGiveTheirRestoreStateText)
{
    using Info = FileRestorationInterface::RestoreInfo;
    // State 9 has no name and becomes "unknown", while an empty recovered path is still written,
    // as an empty string.
    const Answer answer = Respond(P::ThreatAffectedFilesResponse{
        0, {{L"C:\\a.txt", Info{L"C:\\a.txt", RestoreState::RestoredSuccessfully}},
            {L"C:\\b.txt", Info{L"", RestoreState::NotStarted}},
            {L"C:\\c.txt", Info{L"C:\\r\\c.txt", RestoreState::Restoring}},
            {L"C:\\d.txt", Info{L"C:\\d.txt", RestoreState::RestoredUnsuccessfully}},
            {L"C:\\e.txt", Info{L"C:\\e.txt", RestoreState(9)}}}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json, ParseJson(R"([
        {"path": "C:\\a.txt", "recoveredPath": "C:\\a.txt", "restoreStatus": "Succeeded"},
        {"path": "C:\\b.txt", "recoveredPath": "", "restoreStatus": "NotStarted"},
        {"path": "C:\\c.txt", "recoveredPath": "C:\\r\\c.txt", "restoreStatus": "InProgress"},
        {"path": "C:\\d.txt", "recoveredPath": "C:\\d.txt", "restoreStatus": "Failed"},
        {"path": "C:\\e.txt", "recoveredPath": "C:\\e.txt", "restoreStatus": "unknown"}])"));
}

TEST_F(ResponseDocuments, WatchedProcessesGroupByImagePathWithBothSlashesButNotAcrossCase)
{
    using Protection::MonitoredReason;
    AddProcess(1, 101, L"C:\\Apps\\tool.exe", true, MonitoredReason::CertificateNotValid);
    AddProcess(2, 102, L"C:/Apps/tool.exe");
    AddProcess(3, 103, L"C:\\apps\\TOOL.exe", true, MonitoredReason::ParentProcessExplicitlyMonitored);
    AddProcess(4, 104, L"C:\\Apps\\tool.exe", false);  // stopped: left out
    // The id is wider than 32 bits, and the document is expected to show its low 32 bits, which
    // are 5. Reason 6 has no name and gives "unknown".
    AddProcess(0x1'0000'0005ULL, 105, L"C:\\Apps\\tool.exe", true, MonitoredReason(6));
    AddProcess(6, 106, L"C:\\other.exe");
    std::vector<P::InternalProcessId> ids;
    // Id 99 is not in the process list and drops out, as does the stopped 4. The others form three
    // groups in order of first appearance: 1, 2 and the wide id; then 3, whose path differs in
    // case; then 6.
    for (const std::uint64_t id : {1ULL, 2ULL, 3ULL, 4ULL, 99ULL, 0x1'0000'0005ULL, 6ULL}) {
        ids.emplace_back(id);
    }
    const Answer answer = Respond(P::GetWatchedProcessesResponse{ids});
    ASSERT_EQ(answer.json.size(), 3u) << answer.body;

    const Json::Value& tool = answer.json[0];
    // The group shows the path of its first process, so the forward slashes of process 2 do not
    // appear.
    EXPECT_EQ(tool["path"], "C:\\Apps\\tool.exe");
    EXPECT_EQ(tool["internalPids"], ParseJson("[1, 2, 5]"));
    EXPECT_EQ(tool["pids"], ParseJson("[101, 102, 105]"));
    // Three processes but two reasons: process 2 has none and leaves no gap in the list.
    EXPECT_EQ(tool["monitoredReason"], ParseJson(R"(["CertificateNotValid", "unknown"])"));
    EXPECT_EQ(tool["iconUrls"], Http::Server::MakeIconUrls("C:\\Apps\\tool.exe", Port));
    EXPECT_TRUE(tool.isMember("isCritical") && tool.isMember("isInterpreter") && tool.isMember("canBeBlackListed"));

    const Json::Value& upper = answer.json[1];
    EXPECT_EQ(upper["path"], "C:\\apps\\TOOL.exe");
    EXPECT_EQ(upper["internalPids"], ParseJson("[3]"));
    EXPECT_EQ(upper["monitoredReason"], ParseJson(R"(["ParentProcessExplicitlyMonitored"])"));

    const Json::Value& other = answer.json[2];
    EXPECT_EQ(other["pids"], ParseJson("[106]"));
    // When no process of a group has a reason, the member is left out instead of being an empty
    // array.
    EXPECT_FALSE(other.isMember("monitoredReason"));
}

TEST(ImagePathGrouping, SlashesAreAlikeAndCaseCounts)
{
    EXPECT_TRUE(Http::SameImagePath(L"C:\\x\\a.exe", L"C:/x/a.exe"));
    EXPECT_FALSE(Http::SameImagePath(L"C:\\x\\a.exe", L"C:\\X\\a.exe"));
    EXPECT_FALSE(Http::SameImagePath(L"C:\\x\\a.exe", L"C:\\x\\a.ex"));
    EXPECT_EQ(Http::HashPath(L"C:/x/a.exe"), Http::HashPath(L"C:\\x\\a.exe"));
    EXPECT_NE(Http::HashPath(L"C:\\x\\a.exe"), Http::HashPath(L"C:\\X\\a.exe"));
    EXPECT_EQ(Http::HashPath(L""), 0u);
    // Grouping by hash needs equal paths to have equal hashes. For these pairs the loop checks
    // just that rule and does not demand that they are equal; the first pair, a doubled backslash
    // against a single one, is required to be equal below.
    for (const auto& [a, b] : {std::pair{L"C:\\x\\\\a.exe", L"C:\\x\\a.exe"}, std::pair{L"C:\\x\\", L"C:\\x\\\\"},
                               std::pair{L"C:\\x\\.", L"C:\\x\\"}}) {
        if (Http::SameImagePath(a, b)) {
            EXPECT_EQ(Http::HashPath(a), Http::HashPath(b)) << "paths that compare equal hash equal";
        }
    }
    EXPECT_TRUE(Http::SameImagePath(L"C:\\x\\\\a.exe", L"C:\\x\\a.exe"));
    // One round of the combining step on the character 'A' (65).
    std::uint64_t k = 65 * 0xc6a4a7935bd1e995ULL;
    k ^= k >> 47;
    k *= 0xc6a4a7935bd1e995ULL;
    // With a running hash of 0, which is also what the empty path gives, k is all there is to
    // multiply and add to. The arithmetic is unsigned and wraps at 64 bits.
    EXPECT_EQ(Http::HashPath(L"A"), k * 0xc6a4a7935bd1e995ULL + 0xe6546b64);
}

}  // namespace
