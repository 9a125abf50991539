// The cost of the behaviour heuristics, with the logger set above info so that no info line is
// formed.
//
// First the engine's throughput: 10,000 data changes of 4 KiB spread over 2,000 files by one
// process, run through the heuristics as built (MIME type with real libmagic, Data Encryption,
// Write Offset, Create Delete Full Read, Extension), none of which fires. Then the comparison:
// the Data Encryption heuristic's test of one 4 KiB change (both chi-square values over its
// 400-byte windows) against a plain 256-bin byte histogram of the same 800 bytes.

#include "bench/BenchReport.h"
#include "common/time/Clock.h"
#include "detection/HeuristicsEngine.h"
#include "detection/HeuristicsState.h"
#include "detection/heuristics/HeuristicCreateDeleteFullRead.h"
#include "detection/heuristics/HeuristicDataEncryption.h"
#include "detection/heuristics/HeuristicExtension.h"
#include "detection/heuristics/HeuristicMIMEType.h"
#include "detection/heuristics/HeuristicWriteOffset.h"
#include "detection/heuristics/LibmagicMIMETypeDetector.h"
#include "detection/testing/RecordingSuspiciousProcessManager.h"
#include "protection/testing/RecordingProcessInfoCollection.h"

#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/trivial.hpp>

#include <array>
#include <chrono>
#include <cstdio>

namespace {

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Detection;

constexpr std::size_t ChangeSize = 4096;
constexpr int EngineEvents = 10'000;
constexpr int EngineFiles = 2'000;

std::string Text(std::size_t size, int variant)
{
    const std::string sentence = variant == 0
                                     ? "The quarterly report lists the sales of every branch and the plans for next year. "
                                     : "Meeting notes: the release moves to Friday; open questions on Monday morning. ";
    std::string text;
    while (text.size() < size) {
        text += sentence;
    }
    text.resize(size);
    return text;
}

ProcessInfo BenchProcess()
{
    ProcessInfo process;
    process.internalId = Common::ProcessID<Common::InternalTag>(7);
    process.imagePath = L"C:\\Tools\\writer.exe";
    return process;
}

class UntrustedSignatures final : public Protection::SignatureVerifierInterface {
public:
    bool IsSignatureReadable(const ProcessInfo&) override { return true; }
    bool IsSignatureTrusted(const ProcessInfo&, boost::optional<Protection::MonitoredReason>*) override { return false; }
    void ClearCache() override {}
};

void DataEncryptionTest(benchmark::State& benchmarkState)
{
    HeuristicDataEncryption heuristic("Data Encryption", 100, 400, 400, 300);
    ProcessState state(BenchProcess(), 0, false, {});
    const std::string oldData = Text(ChangeSize, 0);
    const std::string newData = Text(ChangeSize, 1);
    for (auto _ : benchmarkState) {
        HeuristicResult result;
        benchmark::DoNotOptimize(
            heuristic.OnDataChange(state, L"C:\\Data\\report.txt", oldData, newData, 0, ChangeSize, result));
    }
    benchmarkState.SetItemsProcessed(benchmarkState.iterations());
}

void PlainHistogram(benchmark::State& benchmarkState)
{
    const std::string oldData = Text(ChangeSize, 0);
    const std::string newData = Text(ChangeSize, 1);
    for (auto _ : benchmarkState) {
        std::array<std::uint32_t, 256> counts{};
        for (const std::string* data : {&oldData, &newData}) {
            for (std::size_t position = ChangeSize - 400; position < ChangeSize; ++position) {
                ++counts[static_cast<std::uint8_t>((*data)[position])];
            }
        }
        benchmark::DoNotOptimize(counts);
    }
    benchmarkState.SetItemsProcessed(benchmarkState.iterations());
}

BENCHMARK(DataEncryptionTest)->Repetitions(5);
BENCHMARK(PlainHistogram)->Repetitions(5);

// Events per second of the engine as built, measured once.
double EngineEventsPerSecond()
{
    Common::Clock clock;
    Protection::Testing::RecordingProcessInfoCollection processes;
    Testing::RecordingSuspiciousProcessManager manager;
    std::vector<std::unique_ptr<HeuristicInterface>> heuristics;
    heuristics.push_back(std::make_unique<HeuristicMIMEType>(
        "MIME type", std::make_unique<LibmagicMIMETypeDetector>("/usr/share/misc/magic.mgc")));
    heuristics.push_back(std::make_unique<HeuristicDataEncryption>("Data Encryption", 100, 400, 400, 300));
    heuristics.push_back(std::make_unique<HeuristicWriteOffset>("Write Offset", 5));
    heuristics.push_back(std::make_unique<HeuristicCreateDeleteFullRead>("Create Delete Full Read"));
    heuristics.push_back(std::make_unique<HeuristicExtension>("Extension"));
    HeuristicsEngine engine(clock, processes, manager, std::make_shared<UntrustedSignatures>(), std::move(heuristics));

    const ProcessInfo process = BenchProcess();
    const HeuristicsEngine::Context context(FileIOContext::UntrustedProcess);
    std::vector<std::wstring> paths;
    for (int file = 0; file < EngineFiles; ++file) {
        paths.push_back(L"C:\\Data\\document" + std::to_wstring(file) + L".txt");
    }
    const std::string before = Text(ChangeSize, 0);
    const std::string after = Text(ChangeSize, 1);

    const auto start = std::chrono::steady_clock::now();
    for (int event = 0; event < EngineEvents; ++event) {
        engine.OnFileAccess(process, context, paths[event % EngineFiles], before, 0, after, 0);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!manager.Calls().empty()) {
        std::printf("unexpected detection: %s\n", manager.Calls().front().c_str());
    }
    return EngineEvents / elapsed.count();
}

}  // namespace

int main(int argc, char** argv)
{
    // Warnings and above only: no info line is formed.
    boost::log::core::get()->set_filter([](const boost::log::attribute_value_set& values) {
        const auto severity = boost::log::extract<boost::log::trivial::severity_level>("Severity", values);
        return severity && severity.get() >= boost::log::trivial::warning;
    });

    const auto reporter = Morvane::Bench::RunBenchmarks(argc, argv, Morvane::Bench::RecordingReporter::Keep::Medians);
    if (!reporter) {
        return 1;
    }

    std::printf("engine: %.0f data-change events of 4 KiB per second (%d events over %d files, real libmagic)\n",
                EngineEventsPerSecond(), EngineEvents, EngineFiles);
    Morvane::Bench::PrintTimeRatio(*reporter, "heuristics", "DataEncryptionTest", "PlainHistogram");
    return 0;
}
