/*
 * Tests MlService from a published settings document down to the bytes of an analysed stack
 * record. Publishing queues a load that the manual executor runs on demand; a test then analyses a
 * record in place and checks the return value, the anomaly, the log and the recorded telemetry.
 * The score is 100 times one minus the model's output, and above 50 it clears the anomaly. Tests
 * of scoring run the real model reader on small regression texts, while the cache tests use a
 * recording reader that counts predictions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <thread>
#include <vector>

#include "common/async/testing/ManualExecutor.h"
#include "common/encoding/Base64.h"
#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/zlib/ZLibWrapper.h"
#include "config/settings/MLAnalysis.h"
#include "detection/lightgbm/testing/RecordingBoosterLoader.h"
#include "detection/ml/MlService.h"
#include "detection/tests/MlModelDocuments.h"
#include "detection/tests/StackRecordBuilder.h"
#include "metrics/testing/RecordingTelemetryCollector.h"

namespace Morvane::Dravik::Tervalis::Protection {
namespace {

using Testing::FirstNameRegression;
using Testing::OneLeafRegression;
using Testing::PackBytes;
using Testing::PackModel;
using Testing::StackRecordBuilder;
using Bytes = std::vector<std::uint8_t>;
namespace Severity = Logging::Severity;

std::shared_ptr<ML::Cfg::MLAnalysis> MlDocument(std::string model, std::uint32_t version = 7,
                                                bool collectTelemetry = true)
{
    auto document = std::make_shared<ML::Cfg::MLAnalysis>();
    document->Model = std::move(model);
    document->Version = version;
    document->CollectTelemetry = collectTelemetry;
    return document;
}

constexpr const char* Dictionary = "ntdll.dll,kernel32.dll,user32.dll";

// The first name is wide, upper case and has a directory, yet the reload test below needs it to
// match the dictionary's ntdll.dll.
Bytes NtdllStack(std::uint16_t anomaly = 2)
{
    return StackRecordBuilder().Anomaly(anomaly).Utf16(u"\\Windows\\System32\\NTDLL.DLL").Narrow("C:\\kernel32.dll").Bytes();
}

// A stack of its own for each number.
Bytes NumberedStack(int number)
{
    return StackRecordBuilder().Anomaly(2).Narrow("m" + std::to_string(number) + ".dll").Bytes();
}

std::uint16_t AnomalyOf(const Bytes& record)
{
    return reinterpret_cast<const Kernel::Vardeno::Dll::Api::StackTraceInfo*>(record.data())->Anomaly.Get();
}

// A service with the real inflater, the executor run by the test, and either the real model
// reader or a recording one.
struct Harness {
    explicit Harness(std::unique_ptr<ML::BoosterLoaderInterface> loader = nullptr)
        : service(loader ? std::make_unique<MlService>(executor, telemetry, std::make_unique<ZLibWrapper>(),
                                                       std::move(loader))
                         : std::make_unique<MlService>(executor, telemetry, std::make_unique<ZLibWrapper>()))
    {
    }

    // Update only queues the load, so the pending tasks are run here; on return the load has
    // succeeded or failed. A null document is passed on and unloads the model.
    void Publish(std::shared_ptr<ML::Cfg::MLAnalysis> document)
    {
        service->Update(nullptr, std::move(document));
        executor.RunPending();
    }

    // The service works on the vector's own bytes, so a test that needs the old ones must copy
    // them first.
    std::int32_t Analyze(Bytes& record)
    {
        return service->AnalyzeStackTrace(4242, *reinterpret_cast<Kernel::Vardeno::Dll::Api::StackTraceInfo*>(record.data()));
    }

    // Leaves out the SetCollectTelemetry call that publishing a document records, so an empty
    // result means no analysis was reported.
    std::vector<std::string> TelemetryLines() const
    {
        std::vector<std::string> lines;
        for (const auto& call : telemetry.Calls()) {
            if (call.starts_with("AddMlTelemetry")) {
                lines.push_back(call);
            }
        }
        return lines;
    }

    // Declared before service, so both are built first and destroyed last. Tasks still queued when
    // a test resets the service can be run afterwards.
    Async::Testing::ManualExecutor executor;
    Metrics::Testing::RecordingTelemetryCollector telemetry;
    std::unique_ptr<MlService> service;
};

// A harness over the recording model reader; the reader stays reachable through `model`.
struct RecordingHarness {
    RecordingHarness()
    {
        auto owned = std::make_unique<ML::Testing::RecordingBoosterLoader>();
        // Taken before ownership moves into the service; the pointer is good only while the
        // service keeps the reader.
        model = owned.get();
        harness = std::make_unique<Harness>(std::move(owned));
        harness->Publish(MlDocument(PackModel(Dictionary, "any model")));
    }

    ML::Testing::RecordingBoosterLoader* model;
    std::unique_ptr<Harness> harness;
};

struct ThresholdCase {
    double leaf;
    int score;
    bool reset;
};

TEST(MlService, ClearsTheAnomalyTypeOnlyAboveScore50AndSendsTheFourTelemetryValues)
{
    // A leaf of 0.49 gives 51 and clears the anomaly; 0.495 gives 50.5, which is reported as 50
    // and must not clear it. The leaves 1.0 and 0.0 cover both ends, 0 and 100.
    for (const auto& test : {ThresholdCase{0.49, 51, true}, ThresholdCase{0.495, 50, false},
                             ThresholdCase{1.0, 0, false}, ThresholdCase{0.0, 100, true}}) {
        SCOPED_TRACE(test.leaf);
        Harness harness;
        Morvane::Testing::ScopedLogCapture log;
        harness.Publish(MlDocument(PackModel(Dictionary, OneLeafRegression(test.leaf)), 7, true));
        Bytes record = NtdllStack(2);
        const Bytes before = record;

        EXPECT_EQ(harness.Analyze(record), 0);

        const std::string resetLine = "[ML] engine has reset anomaly type with " + std::to_string(test.score) + " confidence";
        EXPECT_EQ(log.Contains(resetLine), test.reset);
        EXPECT_EQ(AnomalyOf(record), test.reset ? 0 : 2);
        Bytes expectedRecord = before;
        // Byte 34 is the low byte of the anomaly and the only one allowed to change, so the whole
        // record is compared.
        expectedRecord[34] = test.reset ? 0 : 2;
        EXPECT_EQ(record, expectedRecord);
        EXPECT_TRUE(log.ContainsSubstring("[ML] duration: "));

        const auto calls = harness.telemetry.Calls();
        ASSERT_EQ(calls.size(), 2U);
        EXPECT_EQ(calls[0], "SetCollectTelemetry 1");
        // The 2 is expected even where the anomaly was cleared, so it is the type from before the
        // analysis, while the recorded bytes below equal the record after it.
        const std::regex line("AddMlTelemetry " + std::to_string(record.size()) +
                              " 2 model_version=7 model_confidence=" + std::to_string(test.score) +
                              " ml_duration=[0-9]+ source_name=telemetry");
        EXPECT_TRUE(std::regex_match(calls[1], line)) << calls[1];
        EXPECT_EQ(harness.telemetry.Records().at(0), record);
    }
}

TEST(MlService, SendsNoTelemetryWithoutCollectTelemetry)
{
    Harness harness;
    // The leaf 0.0 scores 100, so the alarm is cleared although nothing is reported: the flag
    // governs telemetry, not the verdict.
    harness.Publish(MlDocument(PackModel(Dictionary, OneLeafRegression(0.0)), 7, false));
    Bytes record = NtdllStack();
    EXPECT_EQ(harness.Analyze(record), 0);
    EXPECT_EQ(AnomalyOf(record), 0);
    EXPECT_EQ(harness.telemetry.Calls(), std::vector<std::string>{"SetCollectTelemetry 0"});
}

TEST(MlService, RecordsThatCannotBeReadFailWithoutTouchingTheRecordOrSendingTelemetry)
{
    struct Case {
        const char* name;
        Bytes record;
        const char* logLine;
    };
    // Both cases end in -1 and the same warning. The second record starts with a readable name, so
    // a partly read stack must not be scored either.
    const std::vector<Case> cases = {
        {"FortyOneBytes", StackRecordBuilder().Anomaly(2).SizeField(41).Bytes(), "[ML] Failed to extract module names from stack"},
        {"EntryPastTheSize", StackRecordBuilder().Anomaly(2).Utf16(u"a.dll").Entry(30, 0).Raw("abc").Bytes(),
         "[ML] AnalyzeStackTrace can't read image name string"},
    };
    for (const auto& test : cases) {
        Harness harness;
        // This model would clear the anomaly of a record that got as far as scoring.
        harness.Publish(MlDocument(PackModel(Dictionary, OneLeafRegression(0.0))));
        Morvane::Testing::ScopedLogCapture log;
        Bytes record = test.record;
        EXPECT_EQ(harness.Analyze(record), -1) << test.name;
        EXPECT_EQ(record, test.record) << test.name;
        EXPECT_TRUE(harness.TelemetryLines().empty()) << test.name;
        EXPECT_TRUE(log.Contains(test.logLine)) << test.name;
        EXPECT_EQ(log.SeverityOf("[ML] Failed to extract module names from stack"), Severity::Warning) << test.name;
    }
}

TEST(MlService, LeavesEveryAlarmAloneWithoutAModel)
{
    Harness harness;
    Bytes record = NtdllStack();
    const Bytes before = record;
    // Having no model is not an error: the call returns 0, unlike the -1 for an unreadable record.
    EXPECT_EQ(harness.Analyze(record), 0);
    EXPECT_EQ(record, before);
    EXPECT_FALSE(harness.service->LoadModel());  // no document
    EXPECT_TRUE(harness.TelemetryLines().empty());
}

TEST(MlService, LoadOutcomesAndTheirLogLines)
{
    const std::string header = "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nmax_feature_idx=30\n"
                               "objective=regression\n\n";
    struct Case {
        const char* name;
        std::string model;
        bool loads;
        const char* logLine;
    };
    // The star is outside the Base64 alphabet, plain text is no zlib stream, and the byte 0xff
    // never occurs in UTF-8.
    const std::vector<Case> cases = {
        {"NotBase64", "eJzLSM3Jy*Vf", false, "[ML] failed to expand model"},
        {"NotZlib", Common::Base64Encode("ntdll.dll\ntree\n"), false, "[ML] failed to expand model"},
        {"NotUtf8", PackBytes("nt\xff\xfe.dll\n" + OneLeafRegression(0.5)), false, "[ML] failed to expand model"},
        {"EmptyModelText", "", false, "[ML] failed to expand model"},
        {"RefusedModel", PackModel(Dictionary, "tree\nnum_class=3\nmax_feature_idx=30\nobjective=regression\n"), false,
         "[ML] LGBM failed to load model"},
        {"NoTrees", PackModel(Dictionary, header + "end of trees\n"), false, "[ML] LGBM loaded empty model"},
        {"Loads", PackModel(Dictionary, OneLeafRegression(0.5)), true, "[ML] Model loaded sucessfully Version: 7; Iterations: 1"},
    };
    for (const auto& test : cases) {
        Harness harness;
        Morvane::Testing::ScopedLogCapture log;
        harness.Publish(MlDocument(test.model));
        EXPECT_EQ(log.SeverityOf(test.logLine), test.loads ? Severity::Info : Severity::Error) << test.name;
        // Loads the kept document again, directly this time, and must come out as the queued load
        // did.
        EXPECT_EQ(harness.service->LoadModel(), test.loads) << test.name;
        Bytes record = NtdllStack();
        EXPECT_EQ(harness.Analyze(record), 0) << test.name;
        EXPECT_EQ(harness.TelemetryLines().size(), test.loads ? 1U : 0U) << test.name;
    }
}

TEST(MlService, ModelOfTenFeaturesLoadsButNoAlarmCanBeScored)
{
    Harness harness;
    std::string model = OneLeafRegression(0.0);
    // 18 is the length of the replaced text. A highest index of 9 means ten features, which the
    // load accepts, so the mismatch shows only when a record is scored.
    model.replace(model.find("max_feature_idx=30"), 18, "max_feature_idx=9");
    harness.Publish(MlDocument(PackModel(Dictionary, model)));
    Morvane::Testing::ScopedLogCapture log;
    Bytes record = NtdllStack();
    const Bytes before = record;
    EXPECT_EQ(harness.Analyze(record), -1);
    EXPECT_EQ(record, before);
    EXPECT_EQ(log.SeverityOf("[ML] LGBM failed to predict"), Severity::Warning);
    EXPECT_TRUE(harness.TelemetryLines().empty());
}

TEST(MlService, UpdateWithoutADocumentUnloadsAndLeavesNone)
{
    Harness harness;
    harness.Publish(MlDocument(PackModel(Dictionary, OneLeafRegression(0.0))));
    // The first model would score 100 and clear the alarm, so an anomaly still at 2 shows it is
    // gone. LoadModel fails below because the document was dropped too.
    harness.Publish(nullptr);
    Bytes record = NtdllStack();
    EXPECT_EQ(harness.Analyze(record), 0);
    EXPECT_EQ(AnomalyOf(record), 2);
    EXPECT_FALSE(harness.service->LoadModel());
}

TEST(MlService, AReloadWhoseDictionaryDropsANameNoLongerMapsIt)
{
    Harness harness;
    // ntdll.dll at index 0 goes to the leaf 1.0 (score 0); a name not in the list to 0.0 (score 100).
    harness.Publish(MlDocument(PackModel("ntdll.dll,kernel32.dll", FirstNameRegression(1.0, 0.0))));
    Bytes first = NtdllStack();
    EXPECT_EQ(harness.Analyze(first), 0);
    EXPECT_EQ(AnomalyOf(first), 2);

    // ntdll.dll has no index now, so the split takes it to the leaf 0.0: score 100, cleared. The
    // stack is the same as before, so a score of 0 cached from the first model would fail the test
    // too.
    harness.Publish(MlDocument(PackModel("kernel32.dll", FirstNameRegression(1.0, 0.0))));
    Bytes second = NtdllStack();
    EXPECT_EQ(harness.Analyze(second), 0);
    EXPECT_EQ(AnomalyOf(second), 0);
}

TEST(MlService, AFailedLoadKeepsNeitherTheNewDictionaryNorAnyModel)
{
    Harness harness;
    harness.Publish(MlDocument(PackModel("ntdll.dll", FirstNameRegression(1.0, 0.0))));
    // If the old model stayed with this new dictionary, ntdll.dll would move to index 1, above the
    // split at 0.5, and reach the leaf 0.0, which clears the alarm. An anomaly of 2 rules that mix
    // out.
    harness.Publish(MlDocument(PackModel("x.dll,ntdll.dll", "not a model")));
    Bytes record = NtdllStack();
    EXPECT_EQ(harness.Analyze(record), 0);
    EXPECT_EQ(AnomalyOf(record), 2);  // no model: left alone
}

TEST(MlService, ScheduleReloadLoadsAgainOnTheExecutorAndATaskOutlivingTheServiceDoesNothing)
{
    Harness harness;
    harness.Publish(MlDocument(PackModel(Dictionary, OneLeafRegression(0.0))));
    Morvane::Testing::ScopedLogCapture log;
    harness.service->ScheduleReload();
    EXPECT_FALSE(log.ContainsSubstring("[ML] Model loaded"));
    EXPECT_EQ(harness.executor.RunPending(), 1);
    EXPECT_TRUE(log.Contains("[ML] Model loaded sucessfully Version: 7; Iterations: 1"));

    // One task from the reload and one from Update are still queued when the service is destroyed.
    // The executor runs both, so neither may rely on the service being alive.
    harness.service->ScheduleReload();
    harness.service->Update(nullptr, MlDocument(PackModel(Dictionary, OneLeafRegression(0.0))));
    harness.service.reset();
    EXPECT_EQ(harness.executor.RunPending(), 2);
}

TEST(MlService, UnloadModelLeavesAlarmsAloneUntilTheNextLoad)
{
    Harness harness;
    harness.Publish(MlDocument(PackModel(Dictionary, OneLeafRegression(0.0))));
    // Unloading keeps the document, so LoadModel can bring the same model back without a new
    // Update.
    EXPECT_TRUE(harness.service->UnloadModel());
    Bytes record = NtdllStack();
    EXPECT_EQ(harness.Analyze(record), 0);
    EXPECT_EQ(AnomalyOf(record), 2);
    EXPECT_TRUE(harness.service->LoadModel());
    EXPECT_EQ(harness.Analyze(record), 0);
    EXPECT_EQ(AnomalyOf(record), 0);
}

TEST(MlServiceCache, TheSameStackTwicePredictsOnceAndCaseDifferencesAreOtherStacks)
{
    RecordingHarness recording;
    Harness& harness = *recording.harness;
    Bytes first = NtdllStack();
    Bytes again = NtdllStack();
    // Names the same two modules, but the first in lower case and without its directory, so it
    // counts as another stack and costs a second prediction.
    Bytes lowerCase = StackRecordBuilder().Anomaly(2).Narrow("ntdll.dll").Narrow("C:\\kernel32.dll").Bytes();
    EXPECT_EQ(harness.Analyze(first), 0);
    EXPECT_EQ(harness.Analyze(again), 0);
    EXPECT_EQ(recording.model->Predictions(), 1);
    EXPECT_EQ(AnomalyOf(again), 0);  // the cached score 100 (p = 0)
    EXPECT_EQ(harness.Analyze(lowerCase), 0);
    EXPECT_EQ(recording.model->Predictions(), 2);
}

TEST(MlServiceCache, The1001stDistinctStackEvictsTheLeastRecentlyUsedAndAnUnloadEmptiesIt)
{
    RecordingHarness recording;
    Harness& harness = *recording.harness;
    // Numbers 0 to 1000 make 1001 stacks, one more than the cache holds, so the last pushes out
    // stack 0.
    for (int number = 0; number <= 1000; ++number) {
        Bytes record = NumberedStack(number);
        harness.Analyze(record);
    }
    EXPECT_EQ(recording.model->Predictions(), 1001);
    // Stack 1 is still held, so the count stays. This hit must come before stack 0 is asked for
    // again: adding 0 evicts the least recently used entry, which would otherwise be stack 1.
    Bytes second = NumberedStack(1);
    harness.Analyze(second);
    EXPECT_EQ(recording.model->Predictions(), 1001);
    Bytes first = NumberedStack(0);
    harness.Analyze(first);
    EXPECT_EQ(recording.model->Predictions(), 1002);

    // Stack 1 would still be cached here, so the extra prediction comes from the unload having
    // emptied the cache.
    harness.service->UnloadModel();
    harness.service->LoadModel();
    harness.Analyze(second);
    EXPECT_EQ(recording.model->Predictions(), 1003);
}

TEST(MlServiceCache, APredictionThatFailsOrGivesNoScoreIsNotCached)
{
    RecordingHarness recording;
    Harness& harness = *recording.harness;
    // No value, NaN, and two outputs whose scores do not fit a 32-bit integer: -3e7 gives about
    // 3e9 and 3e7 about -3e9, beyond the limit of roughly 2.1e9.
    for (const auto prediction : {std::optional<double>(), std::optional(std::numeric_limits<double>::quiet_NaN()),
                                  std::optional(-3e7), std::optional(3e7)}) {
        recording.model->SetPrediction(prediction);
        Bytes record = NtdllStack();
        const Bytes before = record;
        EXPECT_EQ(harness.Analyze(record), -1);
        EXPECT_EQ(record, before);
    }
    recording.model->SetPrediction(0.25);
    Bytes record = NtdllStack();
    EXPECT_EQ(harness.Analyze(record), 0);
    // Four failed tries and this one used the same stack, so five predictions show that no failure
    // was kept.
    EXPECT_EQ(recording.model->Predictions(), 5);
    const auto lines = harness.TelemetryLines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("model_confidence=75 "), std::string::npos) << lines[0];
}

TEST(MlService, AModelTextWithoutALineFeedIsAlsoTheDictionaryLine)
{
    auto owned = std::make_unique<ML::Testing::RecordingBoosterLoader>();
    auto* model = owned.get();
    Harness harness(std::move(owned));
    // PackBytes is used because PackModel would add a line feed. With none to split at, the whole
    // text reaches the reader as the model.
    harness.Publish(MlDocument(PackBytes("ntdll.dll,kernel32.dll")));
    EXPECT_EQ(model->Calls().at(0), "Load ntdll.dll,kernel32.dll");
}

TEST(MlServiceThreads, SixteenAnalysingThreadsWhileReloadsAlternateTwoModels)
{
    Harness harness;
    // Model A scores 80 (the anomaly is cleared), model B scores 30 (it stays).
    const auto modelA = MlDocument(PackModel(Dictionary, OneLeafRegression(0.2)));
    const auto modelB = MlDocument(PackModel(Dictionary, OneLeafRegression(0.7)));
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> analysers;
    for (int thread = 0; thread < 16; ++thread) {
        analysers.emplace_back([&, thread] {
            // Each thread does at least 100 rounds and goes on until the reloads end. Numbers
            // modulo 60 make the threads share stacks, so they meet on the same cache entries.
            for (int round = 0; round < 100 || !done.load(); ++round) {
                Bytes record = NumberedStack((thread * 7 + round) % 60);
                // Either verdict is right, as the model may change at any moment; 2 is also what
                // remains while no model is loaded.
                if (harness.Analyze(record) != 0 || (AnomalyOf(record) != 0 && AnomalyOf(record) != 2)) {
                    ++wrong;
                }
            }
        });
    }
    for (int reload = 0; reload < 100; ++reload) {
        harness.service->Update(nullptr, reload % 2 == 0 ? modelA : modelB);
        // The unload falls between an Update and its queued load, so analysing threads may find no
        // model until RunPending loads one.
        if (reload % 10 == 5) {
            harness.service->UnloadModel();
        }
        harness.executor.RunPending();
    }
    // Must be set before the joins, or the analysing loops would not end.
    done = true;
    for (auto& analyser : analysers) {
        analyser.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Read after the joins, so the list is complete. A score other than 80 or 30 would belong to
    // neither model.
    for (const auto& line : harness.TelemetryLines()) {
        const bool fromA = line.find("model_confidence=80 ") != std::string::npos && line.find(" 2 model_version") != std::string::npos;
        const bool fromB = line.find("model_confidence=30 ") != std::string::npos;
        EXPECT_TRUE(fromA || fromB) << line;
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Protection
