/*
 * Feeds hand-built binary telemetry records to the collector and checks the JSON objects it makes
 * of them and the HTTPS requests it sends. A test usually calls Make, then Enable, then Add, and
 * then Stop, which uploads what is queued before the test looks at the server. Objects are read
 * back from the captured "METRICS: " log lines, so their form can be checked without any upload.
 * The fixture's executor is not run by these tests, so uploads come from Stop or from a timer that
 * is fired by hand.
 */
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/Executor.h"
#include "common/crypto/HashCalculator.h"
#include "common/testing/LogCapture.h"
#include "common/async/testing/ManualTimer.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"
#include "http/testing/TestCertificateAuthority.h"
#include "http/testing/TestServer.h"
#include "metrics/windows/TelemetryCollector.h"
#include "platform/text/TextConversion.h"
#include "protection/testing/RecordingProcessInfoCollection.h"

namespace Morvane::Dravik::Tervalis::Metrics::Testing {
namespace {

using Morvane::Testing::ScriptedAnswer;
using Morvane::Testing::TestServer;
using Windows::TelemetryCollector;

// One entry of the record's variable part. The announced length is kept apart from the name bytes,
// so that a test can announce more than it delivers.
struct Module {
    bool narrow;
    std::vector<std::uint8_t> name;
    std::uint16_t announced;  // the entry's length field
};

// The length is counted in bytes: "m.dll" announces 5.
Module Narrow(const std::string& name)
{
    return {true, {name.begin(), name.end()}, static_cast<std::uint16_t>(name.size())};
}

// Here too the length counts bytes, not characters: the six characters of "bé.dll" announce 12.
Module Wide(const std::wstring& name)
{
    auto bytes = Platform::Text::ToUtf16LeBytes(name, false);
    return {false, bytes, static_cast<std::uint16_t>(bytes.size())};
}

// The values for one record, with defaults that make a valid one. The setters return the object
// itself, so a test names only the fields it cares about in one chained expression.
struct RecordFields {
    std::uint32_t processId = 2;
    std::uint32_t parentProcessId = 3;
    std::uint16_t osType = 5;
    std::uint16_t osVersion = 7;
    std::uint16_t anomaly = 2;
    std::vector<Module> modules{Narrow("m.dll")};
    std::optional<std::uint32_t> lengthField;  // the real length when absent

    RecordFields& Process(std::uint32_t id) { return processId = id, *this; }
    RecordFields& Modules(std::vector<Module> list) { return modules = std::move(list), *this; }
    RecordFields& LengthField(std::uint32_t length) { return lengthField = length, *this; }
    RecordFields& OsType(std::uint16_t type) { return osType = type, *this; }
    RecordFields& Anomaly(std::uint16_t type) { return anomaly = type, *this; }
};

// Writes the lowest byte first: 19045 is 0x4A65, so a width of 4 gives 65 4A 00 00. The bytes must
// already exist, because nothing is appended here.
void Put(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value, int width)
{
    for (int i = 0; i < width; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Lays out 36 fixed bytes, then for each module a header of 4 bytes (length and narrow flag) and
// its name. The default record with "m.dll" is 36 + 4 + 5 = 45 bytes long.
std::vector<std::uint8_t> Record(const RecordFields& fields)
{
    std::vector<std::uint8_t> bytes(36, 0);
    Put(bytes, 8, 1, 4);  // thread
    Put(bytes, 12, fields.processId, 4);
    Put(bytes, 16, fields.parentProcessId, 4);
    Put(bytes, 20, fields.osType, 2);
    Put(bytes, 22, fields.osVersion, 2);
    Put(bytes, 24, 64, 2);
    Put(bytes, 26, 1, 2);  // x64
    Put(bytes, 28, 19045, 4);
    Put(bytes, 32, 1, 2);  // Create process
    Put(bytes, 34, fields.anomaly, 2);
    for (const auto& module : fields.modules) {
        // An index rather than a pointer or iterator, since the resize and the insert below may
        // move the buffer.
        const std::size_t at = bytes.size();
        bytes.resize(at + 4);
        Put(bytes, at, module.announced, 2);
        Put(bytes, at + 2, module.narrow ? 1 : 0, 2);
        bytes.insert(bytes.end(), module.name.begin(), module.name.end());
    }
    // Written last, because the real length is known only once the modules are in. A length set by
    // the test replaces it and does not change the number of bytes delivered.
    Put(bytes, 0, fields.lengthField.value_or(static_cast<std::uint32_t>(bytes.size())), 4);
    return bytes;
}

// Extra pairs that the collector puts at the end of each object, after the module names and in
// this order.
const TelemetryCollector::Values ModelValues{{L"model_version", L"3"}, {L"source_name", L"telemetry"}};

class TelemetryCollectorTest : public ::testing::Test {
protected:
    TelemetryCollectorTest() { processes = std::make_shared<Protection::Testing::RecordingProcessInfoCollection>(); }

    // Builds the collector without a timer, so nothing is uploaded until a test calls Stop. An
    // empty url stands for the fixture's own server, whose port is known only at run time. The one
    // timeout is used for both time limits of the transport.
    TelemetryCollector& Make(std::uint32_t batchSize = 2, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                             const std::string& url = {})
    {
        collector = std::make_unique<TelemetryCollector>(
            executor, nullptr, std::chrono::seconds(30),
            url.empty() ? "https://127.0.0.1:" + std::to_string(server.Port()) + "/telemetry" : url, batchSize,
            processes, std::make_shared<Common::HashCalculator>(), TelemetryCollector::DefaultCacheCapacity,
            Windows::TelemetryTransport{ca.CaFile(), timeout, timeout});
        return *collector;
    }
    // Sets the two independent switches: sending comes from the settings document, collecting from
    // a direct call. An empty optional stands for a settings document without the SendTelemetry
    // value.
    void Enable(std::optional<bool> send = true, bool collect = true)
    {
        auto settings = std::make_shared<Cfg::Tervalis>();
        settings->Metrics.SendTelemetry = send;
        collector->Update(nullptr, settings);
        collector->SetCollectTelemetry(collect);
    }
    void Add(const RecordFields& fields) { collector->AddMlTelemetry(Record(fields), 1, ModelValues); }
    // The objects queued so far, as the "METRICS: " lines show them.
    std::vector<std::string> Objects() const
    {
        std::vector<std::string> objects;
        for (const auto& message : log.Messages()) {
            if (message.rfind("METRICS: ", 0) == 0) {
                // The prefix "METRICS: " is 9 characters long; what follows it is the bare object.
                objects.push_back(message.substr(9));
            }
        }
        return objects;
    }
    // Throws, and so fails the test, when fewer objects were logged or when the object is not
    // valid JSON.
    std::string Modules(std::size_t index = 0) const
    {
        return nlohmann::json::parse(Objects().at(index)).at("trace_modules_str").get<std::string>();
    }
    std::vector<std::string> Bodies() const
    {
        std::vector<std::string> bodies;
        for (const auto& request : server.Requests()) {
            bodies.push_back(request.body);
        }
        return bodies;
    }

    // The order of these members matters: the authority writes into caFolder, the server needs a
    // certificate from the authority, and the collector comes last so that it is destroyed first,
    // while the executor, the log and the process collection still exist.
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::TempDir caFolder;
    Morvane::Testing::TestCertificateAuthority ca{caFolder.Path()};
    TestServer server{ca.Localhost()};
    Morvane::Testing::ScopedLogCapture log;
    Async::Executor executor{"telemetry"};
    std::shared_ptr<Protection::Testing::RecordingProcessInfoCollection> processes;
    std::unique_ptr<TelemetryCollector> collector;
};

// Compares the raw text, so the key order and the spacing are part of the check. Each module name
// is followed by a comma, the last one too, and the wide "é" arrives as the two UTF-8 bytes C3 A9.
TEST_F(TelemetryCollectorTest, WritesTheRecordAsOneObjectInTheFixedForm)
{
    Make();
    EXPECT_TRUE(log.Contains("TelemetryCollector was created."));
    Add(RecordFields().Modules({Narrow("C:\\dir\\a.exe"), Wide(L"b\u00e9.dll")}));
    ASSERT_EQ(Objects().size(), 1u);
    EXPECT_EQ(Objects()[0],
              "{\"thread_id\": \"1\", \"process_id\": \"2\", \"parent_process_id\": \"3\", "
              "\"os_type\": \"MS Windows\", "
              "\"os_version\": \"MS Windows 7\", \"os_bits_depth\": \"64\", \"trace_context\": \"x64\", "
              "\"os_build_number\": \"19045\", \"trace_operation\": \"Create process\", "
              "\"anomaly_type\": \"FPO or shellcode\", \"anomaly_type_before\": \"Full stack included n/a frames\", "
              "\"trace_modules_str\": \"C:\\\\dir\\\\a.exe,b\xc3\xa9.dll,\", \"model_version\": \"3\", "
              "\"source_name\": \"telemetry\"}");
}

TEST_F(TelemetryCollectorTest, ReadsOnlyTheBytesDelivered)
{
    Make();
    auto record = Record({});
    // Cuts the default 45 bytes to 41, one fewer than the 42 that still give an object in the next
    // step. The length field goes on saying 45, so the delivered size must be what decides.
    record.resize(41);
    collector->AddMlTelemetry(record, 0, {});
    EXPECT_TRUE(Objects().empty());

    // 42 bytes: one entry announcing 10 bytes of name with 2 left.
    Add(RecordFields().Modules({{true, {'a', 'b'}, 10}}));
    EXPECT_TRUE(log.Contains("TelemetryCollector: SendTelemetry can't read image name string"));
    // An unreadable name costs only that name: the object is still written, with an empty module
    // list.
    ASSERT_EQ(Objects().size(), 1u);
    EXPECT_EQ(Modules(0), "");

    // The length field claims far more than was delivered.
    Add(RecordFields().Modules({Narrow("x.dll")}).LengthField(5000));
    ASSERT_EQ(Objects().size(), 2u);
    EXPECT_EQ(Modules(1), "x.dll,");

    // A length field below the smallest record gives nothing, whatever was delivered.
    Add(RecordFields().Modules({Narrow("x.dll")}).LengthField(41));
    EXPECT_EQ(Objects().size(), 2u);

    // Codes without a text become "out of range", while the rest of the record is still read.
    Add(RecordFields().OsType(6).Anomaly(5));
    const auto object = nlohmann::json::parse(Objects().at(2));
    EXPECT_EQ(object.at("os_type"), "out of range");
    EXPECT_EQ(object.at("anomaly_type"), "out of range");
    EXPECT_EQ(object.at("trace_modules_str"), "m.dll,");
}

// The record names process 2, which is known here with its image, so hashes are added. Its parent,
// process 3, is not in the collection, so the object has no parent hashes.
TEST_F(TelemetryCollectorTest, ReportsAKnownImageOnceWithItsHashes)
{
    // Where the machine root keeps the file that the collector knows as C:\app\a.exe; the file
    // must exist for its hashes to be computed.
    const auto image = root.Path() / "drives" / "C" / "app" / "a.exe";
    std::filesystem::create_directories(image.parent_path());
    std::ofstream(image) << "image";
    ProcessInfo process;
    process.systemWideId = Common::ProcessID<Common::SystemWideTag>(2);
    process.internalId = Common::ProcessID<Common::InternalTag>(20);
    process.imagePath = L"C:\\app\\a.exe";
    process.running = true;
    processes->AddProcess(process);
    Make();

    Add(RecordFields());
    Add(RecordFields());
    // The second record finds the image path in the cache and gives no object of its own.
    ASSERT_EQ(Objects().size(), 1u);
    EXPECT_TRUE(log.Contains("Cached process path \"C:\\app\\a.exe\" for telemetry"));
    EXPECT_TRUE(log.Contains("\"C:\\app\\a.exe\" exists in telemetry cache."));
    const auto object = nlohmann::json::parse(Objects()[0]);
    // Hexadecimal text has two digits for each byte: 20 bytes of SHA-1 give 40, 16 of MD5 give 32
    // and 32 of SHA-256 give 64.
    EXPECT_EQ(object.at("process_sha1_hash").get<std::string>().size(), 40u);
    EXPECT_EQ(object.at("process_md5_hash").get<std::string>().size(), 32u);
    EXPECT_EQ(object.at("process_sha256_hash").get<std::string>().size(), 64u);
    EXPECT_FALSE(object.contains("parent_process_sha1_hash"));
    // Looks in the raw text, because nlohmann::json sorts the keys of a parsed object and the
    // written order would be lost. The opening quote in the search keeps "process_id" from
    // matching inside "parent_process_id".
    const auto position = [&](const std::string& key) { return Objects()[0].find("\"" + key + "\""); };
    EXPECT_LT(position("process_id"), position("process_sha1_hash"));
    EXPECT_LT(position("process_sha1_hash"), position("process_md5_hash"));
    EXPECT_LT(position("process_md5_hash"), position("process_sha256_hash"));
    EXPECT_LT(position("process_sha256_hash"), position("parent_process_id"));
}

// Five objects with a batch size of 2 must go out as bodies of 2, 2 and 1, each a JSON array in
// the order of queueing. The process ids 100 to 104 make the objects distinct, so a swapped or
// repeated one would show.
TEST_F(TelemetryCollectorTest, UploadsBatchesInTheFixedBodyForm)
{
    Make(2);
    Enable();
    EXPECT_TRUE(log.Contains("Sending of telemetry events: enabled"));
    for (std::uint32_t i = 0; i < 5; ++i) {
        Add(RecordFields().Process(100 + i));
    }
    const auto objects = Objects();
    collector->Stop();
    ASSERT_TRUE(server.WaitForRequests(3));
    EXPECT_EQ(Bodies(), (std::vector<std::string>{"[" + objects[0] + ", " + objects[1] + "]",
                                                  "[" + objects[2] + ", " + objects[3] + "]", "[" + objects[4] + "]"}));
    for (const auto& request : server.Requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/telemetry");
        EXPECT_EQ(request.Header("Content-Type"), "application/json");
        EXPECT_EQ(request.serverName, "");  // an address literal carries no name
    }
    EXPECT_TRUE(log.Contains("TelemetryCollector: Metrics processed"));
}

// A raw quote would end the JSON string early and a raw tab is not allowed inside one, so parsing
// the body proves the escaping. The batch size of 5 puts both objects into one body.
TEST_F(TelemetryCollectorTest, AQuoteInAModuleNameStillGivesJson)
{
    Make(5);
    Enable();
    Add(RecordFields().Modules({Narrow("C:\\we\"ird\\a.exe")}));
    Add(RecordFields().Modules({Wide(L"tab\there")}));
    collector->Stop();
    ASSERT_TRUE(server.WaitForRequests(1));
    const auto body = nlohmann::json::parse(Bodies().at(0));
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body[0].at("trace_modules_str"), "C:\\we\"ird\\a.exe,");
    EXPECT_EQ(body[1].at("trace_modules_str"), "tab\there,");
}

// Goes through the combinations of the two switches on one collector, which takes records again
// after each Stop. The batch size of 1 gives each object its own batch, so messages and requests
// can be counted per object.
TEST_F(TelemetryCollectorTest, TheTwoSwitches)
{
    Make(1);
    // Both flags start off: nothing is sent and the queue is emptied.
    Add(RecordFields());
    collector->Stop();
    EXPECT_TRUE(log.Contains("Not sending ML telemetry because sending of telemetry was disabled"));

    Enable(true, false);
    Add(RecordFields());
    Add(RecordFields());
    collector->Stop();
    auto skipped = 0;
    for (const auto& message : log.Messages()) {
        skipped += message == "TelemetryCollector: Skipped sending." ? 1 : 0;
    }
    // Sending is on but collecting is off: each of the two batches is skipped with its own
    // message.
    EXPECT_EQ(skipped, 2);

    Enable(false, true);
    EXPECT_TRUE(log.Contains("Sending of telemetry events: disabled"));
    Add(RecordFields());
    collector->Stop();

    Enable(std::nullopt, true);
    EXPECT_TRUE(log.Contains("No SendTelemetry setting found in config, defaulting to 'true'"));
    Add(RecordFields().Process(77));
    collector->Stop();
    ASSERT_TRUE(server.WaitForRequests(1));
    // Exactly one body shows that the records added while a switch was off were dropped and did
    // not wait for sending to be enabled.
    ASSERT_EQ(Bodies().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(Bodies()[0])[0].at("process_id"), "77");

    // No settings document: the flag stays.
    collector->Update(nullptr, nullptr);
    Add(RecordFields().Process(78));
    collector->Stop();
    ASSERT_TRUE(server.WaitForRequests(2));
}

// The second server's certificate comes from another authority, while Make gives the collector
// only the fixture's. The TLS handshake fails before any request is sent.
TEST_F(TelemetryCollectorTest, AnUntrustedReceiverFailsEachBatch)
{
    Morvane::Testing::TempDir otherFolder;
    Morvane::Testing::TestCertificateAuthority other(otherFolder.Path());
    TestServer untrusted(other.Localhost());
    Make(1, std::chrono::seconds(60), "https://127.0.0.1:" + std::to_string(untrusted.Port()) + "/telemetry");
    Enable();
    Add(RecordFields());
    Add(RecordFields());
    collector->Stop();
    auto failures = 0;
    for (const auto& message : log.Messages()) {
        // Matches only up to the opening bracket, so the test does not depend on which error
        // number is reported.
        failures += message.rfind("TelemetryCollector: Failed to process telemetry; error (", 0) == 0 ? 1 : 0;
    }
    // Two batches of one object and two failures: the first failure does not keep the second batch
    // from being tried.
    EXPECT_EQ(failures, 2);
    EXPECT_TRUE(untrusted.Requests().empty());
}

// Checks that a record can be added while an upload hangs. Stop blocks until the time limit of
// 1500 ms, so it runs on a thread of its own.
TEST_F(TelemetryCollectorTest, ASilentReceiverEndsAtTheTimeOutWithoutHoldingAddMlTelemetry)
{
    server.Script({ScriptedAnswer::Silence()});
    Make(1, std::chrono::milliseconds(1500));
    Enable();
    Add(RecordFields().Process(1));
    auto flush = std::async(std::launch::async, [&] { collector->Stop(); });
    // Once the server has the request, the upload is known to be waiting for an answer; adding the
    // record earlier would prove nothing.
    ASSERT_TRUE(server.WaitForRequests(1));

    ProcessInfo process;
    process.systemWideId = Common::ProcessID<Common::SystemWideTag>(2);
    process.imagePath = L"C:\\new.exe";
    process.running = true;
    processes->AddProcess(process);
    Add(RecordFields().Process(2));
    // A wait of zero only asks for the state: Stop is still blocked, so the Add above returned
    // without waiting for the upload to end.
    EXPECT_EQ(flush.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    flush.get();
    // 28 is libcurl's code for an operation that timed out.
    EXPECT_TRUE(log.ContainsSubstring("TelemetryCollector: Failed to process telemetry; error (28): "));
    EXPECT_TRUE(log.Contains("Cached process path \"C:\\new.exe\" for telemetry"));
}

// A relative CA bundle is refused by the transfer options: no handle, and every flush drops the queue.
TEST_F(TelemetryCollectorTest, WithoutAHandleObjectsAreQueuedAndDropped)
{
    // Built by hand, because Make passes the absolute path of the fixture's authority file.
    collector = std::make_unique<TelemetryCollector>(
        executor, nullptr, std::chrono::seconds(30), "https://127.0.0.1:" + std::to_string(server.Port()) + "/t", 1,
        processes, std::make_shared<Common::HashCalculator>(), TelemetryCollector::DefaultCacheCapacity,
        Windows::TelemetryTransport{"certificate.pem"});
    EXPECT_TRUE(log.Contains("Couldn't create a CURL handle to start sending telemetry"));
    Enable();
    Add(RecordFields());
    collector->Stop();
    // The object was still built and logged, so the missing handle affects only the upload.
    EXPECT_EQ(Objects().size(), 1u);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(log.ContainsSubstring("TelemetryCollector: Metrics processed"));
}

// Make passes no timer, and Start must cope with that by logging a warning.
TEST_F(TelemetryCollectorTest, StartWarnsWithoutATimer)
{
    Make();
    collector->Start();
    EXPECT_TRUE(log.Contains("No timer could be created; Telemetry upload won't be scheduled"));
}

TEST_F(TelemetryCollectorTest, EachTimerRunUploadsAndArmsAgainUntilStop)
{
    // The state is separate from the timer, so the test can still inspect and fire it after the
    // timer itself has moved into the collector.
    Async::Testing::ManualTimerState timer;
    auto owned = std::make_unique<Async::Testing::ManualTimer>(timer);
    collector = std::make_unique<TelemetryCollector>(
        executor, std::move(owned), std::chrono::seconds(30),
        "https://127.0.0.1:" + std::to_string(server.Port()) + "/telemetry", 1, processes,
        std::make_shared<Common::HashCalculator>(), TelemetryCollector::DefaultCacheCapacity,
        Windows::TelemetryTransport{ca.CaFile()});
    Enable();
    collector->Start();
    EXPECT_EQ(timer.duration, std::chrono::seconds(30));
    Add(RecordFields());
    ASSERT_TRUE(timer.Fire());
    // Checked without waiting, since the upload is done by the time Fire returns.
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(timer.Pending());
    // Armed once by Start and once more after the run, so each arming covers a single run.
    EXPECT_EQ(timer.armed, 2);
    Add(RecordFields().Process(9));
    collector->Stop();  // the timer is gone; the last upload runs here
    EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Metrics::Testing
