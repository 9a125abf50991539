// The cost of the behaviour heuristics, with the logger set above info so that no info line is
// formed.
//
// First the engine's throughput: 10,000 data changes of 4 KiB spread over 2,000 files by one
// process, run through the heuristics as built (MIME type with real libmagic, Data Encryption,
// Write Offset, Create Delete Full Read, Extension), none of which fires; every change carries the
// same two texts. Then the same with two texts never seen before in every change, which libmagic
// classifies each time (1,000 changes). Then the comparison:
// the Data Encryption heuristic's test of one 4 KiB change (both chi-square values over its
// 400-byte windows) against a plain 256-bin byte histogram of the same 800 bytes. Before the
// ratio, the memory that short-lived processes' states hold from their end until the dead-state
// sweep and after the engine's own sweep (20,000 processes that changed three files of 4 KiB,
// 200,000 that changed one of 200 bytes), the same for processes that each created one file with
// a 200-character name in each of 20 or 100 folders (11,000 processes: past the count of ended
// states kept, so that the bound in bytes is what holds them), the same for processes whose image
// path and command line are of the longest a record carries (32,767 characters; 11,000 processes
// that changed one file of 200 bytes), what the states of 10,000 running processes hold when each
// created one file with a 200-character name in each of 100 folders within one window (past the
// bound in bytes of running states), and the states left by a sweep of age 0 when each process's
// end reached the engine before its only change (20,000 processes).

#include "bench/BenchReport.h"
#include "common/process/FreedMemory.h"
#include "common/time/Clock.h"
#include "detection/DetectionBuilders.h"
#include "detection/HeuristicsEngine.h"
#include "detection/HeuristicsState.h"
#include "detection/heuristics/HeuristicDataEncryption.h"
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
constexpr int FreshEngineEvents = 1'000;
constexpr int EngineFiles = 2'000;
constexpr int EndedProcesses = 20'000;
constexpr int EndedProcessFiles = 3;
constexpr int ShortProcesses = 200'000;
constexpr std::size_t ShortProcessFileSize = 200;
constexpr int LateChangeProcesses = 20'000;
constexpr int CreatingProcesses = 11'000;
constexpr std::size_t CreatedNameLength = 200;
constexpr int RunningCreatingProcesses = 10'000;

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
    process.running = true;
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
    Detection::ProcessState state(BenchProcess(), 0, false, {});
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

// The text with the number written over its first characters.
std::string Stamped(std::string text, int number)
{
    const std::string stamp = std::to_string(number) + ": ";
    return text.replace(0, stamp.size(), stamp);
}

// The engine as built, over a real clock and recording collaborators.
struct BuiltEngine {
    Common::Clock clock;
    Protection::Testing::RecordingProcessInfoCollection processes;
    Testing::RecordingSuspiciousProcessManager manager;
    HeuristicsEngine engine{clock, processes, manager, std::make_shared<UntrustedSignatures>(),
                            BuildHeuristics("/usr/share/misc")};
};

// Events per second of the engine as built, measured once; with `freshBytes`, the old and the
// new text of every event differ from those of every other event.
double EngineEventsPerSecond(int events, bool freshBytes)
{
    BuiltEngine built;
    HeuristicsEngine& engine = built.engine;

    const ProcessInfo process = BenchProcess();
    const HeuristicsEngine::Context context(FileIOContext::UntrustedProcess);
    std::vector<std::wstring> paths;
    for (int file = 0; file < EngineFiles; ++file) {
        paths.push_back(L"C:\\Data\\document" + std::to_wstring(file) + L".txt");
    }
    std::vector<std::pair<std::string, std::string>> changes;
    for (int change = 0; change < (freshBytes ? events : 1); ++change) {
        changes.emplace_back(Stamped(Text(ChangeSize, 0), change), Stamped(Text(ChangeSize, 1), change));
    }

    const auto start = std::chrono::steady_clock::now();
    for (int event = 0; event < events; ++event) {
        const auto& [before, after] = changes[freshBytes ? event : 0];
        engine.OnFileAccess(process, context, paths[event % EngineFiles], before, 0, after, 0);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!built.manager.Calls().empty()) {
        std::printf("unexpected detection: %s\n", built.manager.Calls().front().c_str());
    }
    return events / elapsed.count();
}

// A short-lived process of the build in folder `number`, with its command line.
ProcessInfo BuildProcess(int number, bool running)
{
    ProcessInfo process = BenchProcess();
    process.internalId = Common::ProcessID<Common::InternalTag>(1000 + number);
    process.commandLine = L"C:\\Tools\\writer.exe --output C:\\Users\\Public\\build\\" + std::to_wstring(number);
    process.running = running;
    return process;
}

std::wstring BuildFile(int number, int file)
{
    return L"C:\\Users\\Public\\build\\" + std::to_wstring(number) + L"\\part" + std::to_wstring(file) + L".txt";
}

// What processes that ended hold until the dead-state sweep, and what the engine's own sweep (of
// age 0) gives back: `count` short-lived processes, each changing `files` text files of
// `fileSize` bytes of its own (as the processes of a build do) and ending; resident memory
// before, with them all ended, and after the sweep.
void PrintEndedProcessMemory(int count, int files, std::size_t fileSize)
{
    BuiltEngine built;
    HeuristicsEngine& engine = built.engine;
    const HeuristicsEngine::Context context(FileIOContext::UntrustedProcess);
    const std::string before = Text(fileSize, 0);
    const std::string after = Text(fileSize, 1);
    Common::ReturnFreedMemory();
    const double start = Common::ResidentMegabytes();
    for (int number = 0; number < count; ++number) {
        const ProcessInfo process = BuildProcess(number, true);
        for (int file = 0; file < files; ++file) {
            engine.OnFileAccess(process, context, BuildFile(number, file), before, 0, after, 0);
        }
        engine.OnProcessExited(process.internalId);
    }
    const double held = Common::ResidentMegabytes();
    const std::size_t stored = engine.TotalStoredBytes();
    const std::size_t states = engine.ProcessStateCount();
    engine.RemoveDeadProcessStates(0);
    std::printf("ended processes: %d, each having changed %d files of %zu bytes, hold %.0f MB resident until the "
                "dead-state sweep (%.0f MB before them: %+.0f MB; %zu states kept, of the bound of %zu; file "
                "entries %.1f MB of the bound of %zu MB), %.0f MB after the engine's sweep (%+.0f MB)\n",
                count, files, fileSize, held, start, held - start, states, HeuristicsEngine::MaxEndedProcessStates,
                static_cast<double>(stored) / (1024 * 1024), HeuristicsEngine::MaxTotalStoredBytes / (1024 * 1024),
                Common::ResidentMegabytes(), Common::ResidentMegabytes() - start);
}

// What the ended states hold once their processes have ended: resident megabytes, how many states
// are kept, what they are charged, and resident megabytes after the engine's sweep of them.
struct EndedStatesMemory {
    double held;
    std::size_t states;
    std::size_t charged;
    double swept;
};

EndedStatesMemory MeasureEndedStates(HeuristicsEngine& engine)
{
    EndedStatesMemory measured{};
    measured.held = Common::ResidentMegabytes();
    measured.states = engine.EndedProcessStateCount();
    measured.charged = engine.EndedStateBytes();
    engine.RemoveDeadProcessStates(0);
    measured.swept = Common::ResidentMegabytes();
    return measured;
}

// What processes that ended hold until the dead-state sweep when each created files in many
// folders: `count` short-lived processes, each creating one file with a name of `nameLength`
// characters in each of `folders` folders of its own and ending; resident memory before, with
// them all ended, and after the engine's own sweep (of age 0).
// Process `number` of the build creating one file with a name of `nameLength` characters in each
// of `folders` folders of its own.
void CreateInFolders(HeuristicsEngine& engine, const ProcessInfo& process, int number, int folders, std::size_t nameLength)
{
    const HeuristicsEngine::Context context(FileIOContext::UntrustedProcess);
    const std::wstring name = std::wstring(nameLength - 4, L'n') + L".txt";
    for (int folder = 0; folder < folders; ++folder) {
        engine.OnFileCreate(L"C:\\Users\\Public\\build\\" + std::to_wstring(number) + L"\\out" + std::to_wstring(folder) +
                                L"\\" + name,
                            process, context);
    }
}

void PrintCreatingProcessMemory(int count, int folders, std::size_t nameLength)
{
    BuiltEngine built;
    HeuristicsEngine& engine = built.engine;
    Common::ReturnFreedMemory();
    const double start = Common::ResidentMegabytes();
    std::size_t stateCharge = 0;
    for (int number = 0; number < count; ++number) {
        const ProcessInfo process = BuildProcess(number, true);
        CreateInFolders(engine, process, number, folders, nameLength);
        if (const Detection::ProcessState* state = engine.FindProcessState(process.internalId)) {
            stateCharge = HeuristicsEngine::StateOverheadBytes + state->RecordBytes();
        }
        engine.OnProcessExited(process.internalId);
    }
    const auto [held, states, charged, swept] = MeasureEndedStates(engine);
    std::printf("ended processes: %d, each having created a file of a %zu-character name in each of %d folders, hold "
                "%.0f MB resident until the dead-state sweep (%.0f MB before them: %+.0f MB; %zu states kept, "
                "charged %.1f MB of the bound of %zu MB, one state some %.0f KB), %.0f MB after the engine's sweep "
                "(%+.0f MB)\n",
                count, nameLength, folders, held, start, held - start, states,
                static_cast<double>(charged) / (1024 * 1024), HeuristicsEngine::MaxEndedStateBytes / (1024 * 1024),
                static_cast<double>(stateCharge) / 1024, swept, swept - start);
}

// What running processes hold when each created files in many folders within one window: `count`
// processes, each creating one file with a name of `nameLength` characters in each of `folders`
// folders of its own and going on running; resident memory before and with them all running.
void PrintRunningCreatingProcessMemory(int count, int folders, std::size_t nameLength)
{
    BuiltEngine built;
    HeuristicsEngine& engine = built.engine;
    Common::ReturnFreedMemory();
    const double start = Common::ResidentMegabytes();
    const auto began = std::chrono::steady_clock::now();
    for (int number = 0; number < count; ++number) {
        CreateInFolders(engine, BuildProcess(number, true), number, folders, nameLength);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - began;
    const double held = Common::ResidentMegabytes();
    std::printf("running processes: %d, each having created a file of a %zu-character name in each of %d folders "
                "(in %.1f s), hold %.0f MB resident (%.0f MB before them: %+.0f MB; %zu states, charged %.1f MB of "
                "the bound of %zu MB)\n",
                count, nameLength, folders, elapsed.count(), held, start, held - start, engine.ProcessStateCount(),
                static_cast<double>(engine.RunningStateBytes()) / (1024 * 1024),
                HeuristicsEngine::MaxRunningStateBytes / (1024 * 1024));
}

// The same for `count` processes whose image path and command line hold `length` characters each,
// each changing one file of 200 bytes and ending.
void PrintLongRecordMemory(int count, std::size_t length)
{
    BuiltEngine built;
    HeuristicsEngine& engine = built.engine;
    const HeuristicsEngine::Context context(FileIOContext::UntrustedProcess);
    const std::string before = Text(200, 0);
    const std::string after = Text(200, 1);
    Common::ReturnFreedMemory();
    const double start = Common::ResidentMegabytes();
    for (int number = 0; number < count; ++number) {
        ProcessInfo process = BuildProcess(number, true);
        process.imagePath = L"C:\\" + std::wstring(length - 7, L'i') + L".exe";
        process.commandLine = std::wstring(length, L'c');
        engine.OnFileAccess(process, context, BuildFile(number, 0), before, 0, after, 0);
        engine.OnProcessExited(process.internalId);
    }
    const auto [held, states, charged, swept] = MeasureEndedStates(engine);
    std::printf("ended processes: %d, each with an image path and a command line of %zu characters, having changed "
                "one file of 200 bytes, hold %.0f MB resident until the dead-state sweep (%.0f MB before them: "
                "%+.0f MB; %zu states kept, charged %.1f MB of the bound of %zu MB), %.0f MB after the engine's "
                "sweep (%+.0f MB)\n",
                count, length, held, start, held - start, states, static_cast<double>(charged) / (1024 * 1024),
                HeuristicsEngine::MaxEndedStateBytes / (1024 * 1024), swept, swept - start);
}

// Processes whose end reaches the engine before the notice of their only change (of a 200-byte
// file), with the record read before the end (still running) or after it; the states left after
// a sweep of age 0.
void PrintStatesOfLateChanges(int count, bool recordRunning)
{
    BuiltEngine built;
    HeuristicsEngine& engine = built.engine;
    const HeuristicsEngine::Context context(FileIOContext::UntrustedProcess);
    const std::string before = Text(200, 0);
    const std::string after = Text(200, 1);
    for (int number = 0; number < count; ++number) {
        const ProcessInfo process = BuildProcess(number, recordRunning);
        engine.OnProcessExited(process.internalId);
        engine.OnFileAccess(process, context, BuildFile(number, 0), before, 0, after, 0);
    }
    const std::size_t kept = engine.ProcessStateCount();
    engine.RemoveDeadProcessStates(0);
    std::printf("ended processes whose end came before their only change (record read %s the end): %d, %zu states "
                "kept before the sweep, %zu left after a sweep of age 0\n",
                recordRunning ? "before" : "after", count, kept, engine.ProcessStateCount());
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
                EngineEventsPerSecond(EngineEvents, false), EngineEvents, EngineFiles);
    std::printf("engine, new bytes in every change: %.0f data-change events of 4 KiB per second (%d events, "
                "real libmagic)\n",
                EngineEventsPerSecond(FreshEngineEvents, true), FreshEngineEvents);
    PrintEndedProcessMemory(EndedProcesses, EndedProcessFiles, ChangeSize);
    PrintEndedProcessMemory(ShortProcesses, 1, ShortProcessFileSize);
    PrintCreatingProcessMemory(CreatingProcesses, 20, CreatedNameLength);
    PrintCreatingProcessMemory(CreatingProcesses, 100, CreatedNameLength);
    PrintLongRecordMemory(CreatingProcesses, 32'767);
    PrintRunningCreatingProcessMemory(RunningCreatingProcesses, 100, CreatedNameLength);
    PrintStatesOfLateChanges(LateChangeProcesses, true);
    PrintStatesOfLateChanges(LateChangeProcesses, false);
    Morvane::Bench::PrintTimeRatio(*reporter, "heuristics", "DataEncryptionTest", "PlainHistogram");
    return 0;
}
