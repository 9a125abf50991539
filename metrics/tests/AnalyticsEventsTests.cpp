/*
 * Checks how analytics events turn into JSON, from masked user paths and bounded image hashing to
 * the keys of the event kinds, the repeat check and the host fields. The tests fill the event
 * structs directly, call ToJson and compare the outcome with JSON written as text and read back
 * through Parse. FillCommon sets the fields the event kinds share and CommonKeys lists the keys
 * these must produce, so the two have to be changed together.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "common/crypto/testing/RecordingHashCalculator.h"
#include "metrics/AnalyticsEvents.h"
#include "restoration/testing/RecordingEnvironmentInfoProvider.h"

namespace {

using namespace Morvane::Dravik::Tervalis::Metrics::Analytics;
using Morvane::Dravik::Common::HashFromHexString;
using Morvane::Dravik::Common::Testing::RecordingHashCalculator;
using Morvane::Dravik::Tervalis::OsArchitecture;
using Morvane::Dravik::Tervalis::Testing::RecordingEnvironmentInfoProvider;

// Hash texts are parsed into hashes by FillCommon and must come back from ToJson in this same
// upper-case form, because the comparison is made on exact text.
const std::string Sha1Text = "A9993E364706816ABA3E25717850C26C9CD0D89D";
const std::string ParentSha1Text = "0123456789ABCDEF0123456789ABCDEF01234567";
// These two are the digests the recording calculator answers with unless a test changes them, so
// they can be expected whatever path is hashed.
const std::string Sha256Text = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
const std::string Md5Text = "900150983CD24FB0D6963F7D28E17F72";

// A text that does not parse fails the test with the parser's message but still returns a value,
// since a fatal assertion cannot be used in a function that returns one.
Json::Value Parse(const std::string& text)
{
    Json::Value value;
    std::string errors;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
    return value;
}

TEST(AnonymizeUserPath, MasksTheUserFolderTheStemAndLongExtensions)
{
    // The user folder becomes four x whatever its length, while the stem keeps its length:
    // report.docx gives six x and keeps .docx. An extension as long as .backup is masked with the
    // stem, so archive.backup turns into 14 x, dot included. Length is counted in characters and
    // not in UTF-8 bytes, so the three letters of the last name give three x. The user folder is
    // also found in the middle of a path, as the E: case shows.
    const struct {
        std::wstring path;
        std::string masked;
    } cases[] = {
        {L"C:\\Users\\user7\\Documents\\report.docx", "C:\\Users\\xxxx\\Documents\\xxxxxx.docx"},
        {L"D:\\data\\archive.backup", "D:\\data\\" + std::string(14, 'x')},
        {L"C:\\Users\\user7\\Pictures\\cat.jpeg", "C:\\Users\\xxxx\\Pictures\\xxx.jpeg"},
        {L"C:\\Users\\user7\\Desktop\\notes", "C:\\Users\\xxxx\\Desktop\\xxxxx"},
        {L"c:\\users\\user7\\a.txt", "c:\\users\\user7\\x.txt"},
        {L"C:\\a.txt", "C:\\\\x.txt"},
        {L"E:\\Shares\\C:\\Users\\other\\f.doc", "E:\\Shares\\C:\\Users\\xxxx\\x.doc"},
        {L"C:\\Users\\Jörg\\ünï.txt", "C:\\Users\\xxxx\\xxx.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AnonymizeUserPath(c.path), c.masked);
    }
}

TEST(ComputeImageHashes, HashesUpTo100MiBInBlocksOf32768AndOnlySizesBeyond)
{
    // The bound is inclusive: 104857600 is 100 * 1024 * 1024 and is still hashed, while one byte
    // more leaves the size alone. Size 0 is a known size and is hashed like the others, but an
    // unknown size gives null and no digest at all. The size is written as text, not as a number.
    const struct {
        std::optional<std::uint64_t> size;
        bool hashed;
        std::string json;
    } cases[] = {
        {104857600, true,
         R"({"hash-md5":")" + Md5Text + R"(","hash-sha256":")" + Sha256Text + R"(","image-size":"104857600"})"},
        {104857601, false, R"({"image-size":"104857601"})"},
        {0, true, R"({"hash-md5":")" + Md5Text + R"(","hash-sha256":")" + Sha256Text + R"(","image-size":"0"})"},
        {std::nullopt, false, "null"},
    };
    for (const auto& c : cases) {
        // A new calculator for each case keeps the calls of one case out of the next comparison.
        RecordingHashCalculator calculator;
        std::vector<std::wstring> asked;
        const ImageHashes hashes = ComputeImageHashes(
            L"C:\\Tools\\miner.exe",
            [&](const std::wstring& path) {
                asked.push_back(path);
                return c.size;
            },
            calculator);
        EXPECT_EQ(asked, std::vector<std::wstring>{L"C:\\Tools\\miner.exe"});
        // The order is part of the expectation: SHA-256 first, then MD5, both reading in blocks of
        // 32768. The size was asked for once, before this decision.
        const std::vector<std::string> digests = {"Sha256 C:\\Tools\\miner.exe 32768",
                                                  "Md5 C:\\Tools\\miner.exe 32768"};
        EXPECT_EQ(calculator.Calls(), c.hashed ? digests : std::vector<std::string>{});
        EXPECT_EQ(hashes.ToJson(), Parse(c.json));
    }
}

TEST(ComputeImageHashes, AFailingDigestLeavesOnlyItsFieldOut)
{
    RecordingHashCalculator calculator;
    // With none set, the calculator fails this digest. The other digest and the size must survive,
    // so a failure is handled per field and not for the whole image.
    calculator.sha256 = boost::none;
    const ImageHashes hashes =
        ComputeImageHashes(L"C:\\a.exe", [](const std::wstring&) { return std::uint64_t{5}; }, calculator);
    EXPECT_EQ(hashes.ToJson(), Parse(R"({"hash-md5":")" + Md5Text + R"(","image-size":"5"})"));
}

// Fills the fields that the event kinds share. The image gets a size but no digests, and the
// parent image is present but empty: that writes "parent-ext" as null, whereas a parent image that
// was reset writes no such key.
void FillCommon(Event& event)
{
    event.time = 1765650000123;
    event.imagePath = L"C:\\Users\\user7\\app.exe";
    event.imageHash = HashFromHexString(Sha1Text);
    event.image.size = 7;
    event.companyName = L"Maker";
    event.fileDescription = L"Application";
    event.productName = L"Product";
    event.fileVersion = L"1.2.3.4";
    event.parentImagePath = L"C:\\Windows\\explorer.exe";
    event.parentImageHash = HashFromHexString(ParentSha1Text);
    event.parentImage = ImageHashes{};
    event.signatureTrusted = true;
}

// Ends with a comma, so a case must append at least one more key to get valid JSON. The time is a
// number, while the signature flag is the text "1".
const std::string CommonKeys = R"("qt":1765650000123,"dp":"C:\\Users\\user7\\app.exe","cd182":")" + Sha1Text +
                               R"(","cd183":"Maker","cd184":"Application","cd185":"Product","cd186":"1.2.3.4",)"
                               R"("cd187":"1","cd191":"C:\\Windows\\explorer.exe","cd192":")" + ParentSha1Text +
                               R"(","image-ext":{"image-size":"7"},"parent-ext":null,)";

TEST(AnalyticsEvent, EachKindWritesItsKeys)
{
    RealTimeEvent realTime;
    FillCommon(realTime);
    realTime.kind = RealTimeProtectionKind;
    realTime.userAction = 5;
    // Kind 3 maps to 4, which is the "cd188" value expected below.
    realTime.detectionKind = DetectionKindCode(3);
    realTime.restoreResult = 1;
    realTime.detectionTimeframe = 1500;
    realTime.modifiedFiles = {L"C:\\Users\\user7\\a.txt", L"C:\\Users\\user8\\b.txt"};

    // Copied after the fields above are set, so only the three changes below tell the events
    // apart. Without a user action "cd181" is left out, a restore result of 0 is still written,
    // and an empty file list gives null.
    RealTimeEvent unanswered = realTime;
    unanswered.userAction.reset();
    unanswered.restoreResult = 0;
    unanswered.modifiedFiles.clear();

    SelfDefenseEvent selfDefense;
    FillCommon(selfDefense);
    // Reporter value 2 maps to 4. In this kind "cd181" carries the result, while the other two
    // kinds put the user action there.
    selfDefense.kind = SelfDefenseKindCode(2);
    selfDefense.result = 2;
    selfDefense.text = L"D:\\Backups\\archive.tib";

    CryptominingProtectionEvent miner;
    FillCommon(miner);
    miner.kind = CryptominingProtectionKind;
    miner.userAction = 1;
    // Larger than 2147483647, so a rule id that passed through a signed 32-bit number would come
    // out wrong. In this kind "cd188" carries the rule id and not a detection kind.
    miner.telemetry.RuleID = 4000000000u;
    miner.telemetry.CPUUsagePercent = 87.5;
    miner.telemetry.LastPort = 3333;
    miner.telemetry.LastDNSMatch =
        Morvane::Dravik::CryptominingProtection::Providers::RegexMatchRecord{L"pool.example", boost::wregex(L"pool\\..*")};

    // Optional fields are reset one by one to show that their keys vanish and are not written as
    // null. An empty image hash drops "cd182" too, but an untrusted signature is still written, as
    // "0". The kind is not set here and comes out as "0".
    CryptominingProtectionEvent bareMiner;
    FillCommon(bareMiner);
    bareMiner.imageHash = {};
    bareMiner.parentImagePath.reset();
    bareMiner.parentImageHash.reset();
    bareMiner.parentImage.reset();
    bareMiner.companyName.reset();
    bareMiner.fileDescription.reset();
    bareMiner.productName.reset();
    bareMiner.fileVersion.reset();
    bareMiner.signatureTrusted = false;
    bareMiner.telemetry.RuleID = 9;
    // A match without a pattern writes the name alone, without "network-dns-regex".
    bareMiner.telemetry.LastDNSMatch =
        Morvane::Dravik::CryptominingProtection::Providers::RegexMatchRecord{L"pool.example", std::nullopt};

    // The table points to events of different kinds through their base type, so the call to ToJson
    // below has to reach the version of the actual kind.
    const struct {
        const Event* event;
        std::string json;
    } cases[] = {
        {&realTime, "{" + CommonKeys + R"("cd180":"1","el":"Real-time protection","cd181":"5","cd188":"4",)"
                    R"("cd189":"1","realtime-protection-ext":{"detection-timeframe":1500,)"
                    R"("modified-files":["C:\\Users\\xxxx\\x.txt","C:\\Users\\xxxx\\x.txt"]}})"},
        {&unanswered, "{" + CommonKeys + R"("cd180":"1","el":"Real-time protection","cd188":"4","cd189":"0",)"
                      R"("realtime-protection-ext":{"detection-timeframe":1500,"modified-files":null}})"},
        {&selfDefense, "{" + CommonKeys + R"("cd180":"4","el":"Self-defense","cd181":"2",)"
                       R"("cd190":"D:\\Backups\\archive.tib"})"},
        {&miner, "{" + CommonKeys + R"("cd180":"0","el":"Cryptomining Protection","cd181":"1",)"
                 R"("cd188":"4000000000","cryptomining-protection-ext":{"cpu-usage":87.5,)"
                 R"("network-port":3333,"network-dns":"pool.example","network-dns-regex":"pool\\..*"}})"},
        {&bareMiner, R"({"qt":1765650000123,"dp":"C:\\Users\\user7\\app.exe","cd180":"0","cd187":"0",)"
                     R"("image-ext":{"image-size":"7"},"el":"Cryptomining Protection","cd188":"9",)"
                     R"("cryptomining-protection-ext":{"network-dns":"pool.example"}})"},
    };
    for (const auto& c : cases) {
        Json::Value expected = Parse(c.json);
        const Json::Value actual = c.event->ToJson();
        if (c.event == &realTime) {
            // The two masked texts are equal: the set keeps one.
            expected["realtime-protection-ext"]["modified-files"] = Parse(R"(["C:\\Users\\xxxx\\x.txt"])");
        }
        // Text is compared instead of values because jsoncpp treats a signed and an unsigned
        // number as different even when they are equal. Keys are written in sorted order, so the
        // order in the expected text does not matter.
        EXPECT_EQ(CompactJson(actual), CompactJson(expected));
    }

    CryptominingProtectionEvent empty;
    EXPECT_TRUE(empty.ToJson()["cryptomining-protection-ext"].isNull());
    EXPECT_TRUE(empty.ToJson()["image-ext"].isNull());
}

TEST(AnalyticsEvent, KindCodes)
{
    // The codes are not the reporter values: 1 becomes 3 and 3 becomes 6. Values outside 0 to 3,
    // such as 4 and -1, give 0.
    const std::vector<std::pair<int, int>> selfDefense = {{0, 1}, {1, 3}, {2, 4}, {3, 6}, {4, 0}, {-1, 0}};
    for (const auto& [reporter, code] : selfDefense) {
        EXPECT_EQ(SelfDefenseKindCode(reporter), code) << reporter;
    }
    EXPECT_EQ(DetectionKindCode(1), 1);
    EXPECT_EQ(DetectionKindCode(2), 2);
    EXPECT_EQ(DetectionKindCode(3), 4);
}

TEST(IsSameEvent, EqualFieldsLessThan5000MsApart)
{
    SelfDefenseEvent a;
    FillCommon(a);
    a.kind = 3;
    a.result = 1;
    a.text = L"HKLM\\Software\\Tervalis";
    // Copies the event, changes the copy and compares it with the untouched original, so a line
    // below tests one field by itself. The parameter is auto because each lambda has its own type.
    auto changed = [&](auto change) {
        SelfDefenseEvent b = a;
        change(b);
        return IsSameEvent(a, b);
    };
    // The window is open at both ends and works in both directions: 4999 ms earlier or later is
    // still the same event, 5000 ms is not.
    EXPECT_TRUE(changed([](SelfDefenseEvent& b) { b.time += 4999; }));
    EXPECT_TRUE(changed([](SelfDefenseEvent& b) { b.time -= 4999; }));
    // The company name does not take part in the comparison, so an event with other version texts
    // can still be a repeat.
    EXPECT_TRUE(changed([](SelfDefenseEvent& b) { b.companyName.reset(); }));
    EXPECT_FALSE(changed([](SelfDefenseEvent& b) { b.time += 5000; }));
    EXPECT_FALSE(changed([](SelfDefenseEvent& b) { b.time -= 5000; }));
    EXPECT_FALSE(changed([](SelfDefenseEvent& b) { b.kind = 4; }));
    EXPECT_FALSE(changed([](SelfDefenseEvent& b) { b.result = 2; }));
    EXPECT_FALSE(changed([](SelfDefenseEvent& b) { b.text.reset(); }));
    // Paths are compared with their case, so the same folder in capitals counts as another event.
    EXPECT_FALSE(changed([](SelfDefenseEvent& b) { b.imagePath = L"C:\\USERS\\user7\\app.exe"; }));
    EXPECT_FALSE(changed([](SelfDefenseEvent& b) { b.imageHash = {}; }));
}

TEST(WriteCommonFields, HostAndProductKeys)
{
    RecordingEnvironmentInfoProvider full;
    Json::Value object(Json::objectValue);
    WriteCommonFields(object, full);
    EXPECT_EQ(object, Parse(R"({"av":"1.0.0.0","os":{"os-name":"Linux","os-version":"6.1.0.18","os-arch":"64"},)"
                            R"("product-ext":{"instance-id":"instance-1","machine-id":"machine-1",)"
                            R"("product-name":"Salvanor Agent","product-version":"2.0.0.0"}})"));

    RecordingEnvironmentInfoProvider bare;
    // A missing value drops its own key, and an unknown architecture drops "os-arch". The system
    // name stays, so "os" is still an object, while "product-ext" turns into null once its four
    // values are all missing.
    bare.productVersion = boost::none;
    bare.osVersion = boost::none;
    bare.osArchitecture = OsArchitecture::Unknown;
    bare.instanceId = boost::none;
    bare.machineId = boost::none;
    bare.agentDisplayName = boost::none;
    bare.agentVersion = boost::none;
    // Starts from a new object, as keys written from the full provider would otherwise remain
    // where the bare one writes nothing.
    object = Json::Value(Json::objectValue);
    WriteCommonFields(object, bare);
    EXPECT_EQ(object, Parse(R"({"os":{"os-name":"Linux"},"product-ext":null})"));

    bare.osArchitecture = OsArchitecture::Bits32;
    WriteCommonFields(object, bare);
    EXPECT_EQ(object["os"]["os-arch"], "32");
}

TEST(CompactJson, TheUploadBodyIsOneLineWithoutSpaces)
{
    // Spaces between tokens go away but the one inside the string stays, and "dp" comes before
    // "qt" because keys are sorted.
    const Json::Value array = Parse(R"([{"qt": 1, "dp": "C:\\a b"}, {"el": null}])");
    EXPECT_EQ(CompactJson(array), R"([{"dp":"C:\\a b","qt":1},{"el":null}])");
}

}  // namespace
