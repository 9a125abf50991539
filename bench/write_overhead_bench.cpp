// What protection costs an untrusted program's writes: one scenario, a process (a sleeping
// program, unsigned and so untrusted) on whose behalf the driver stand-in makes 2,000 changes of
// 4 KiB of text in place into 40 documents of 200 KiB (50 per document, one after the other
// across the documents), played against the stand-in alone (no session) and against the stand-in
// with tervalis_service protecting (installed by scripts/install-service, started with sc, its
// session watching the documents). Each is played in a fresh machine root, in pairs, five
// pairs in one run; the time of a play is the stand-in's, from the process's first change to its
// end after the last one. It prints each pair and, last,
//
//   ratio write_overhead: <median over the pairs of time alone / time protected>
//
// Needs root (the service opens the stand-in's session). The machine roots are made under
// $MORVANE_BENCH_DIR, else the system's temporary folder. The service's management interface
// listens on $MORVANE_BENCH_MANAGEMENT_PORT when it is set, else on the default settings' port.

#include "bench/BenchReport.h"
#include "bench/ServedMachine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Morvane::Bench::ServedMachine;
using Morvane::Testing::CommandResult;
using nlohmann::json;

constexpr int kFiles = 40;
constexpr int kWrites = 2000;
constexpr std::size_t kChange = 4096;
constexpr int kPairs = 5;
const std::string kFolder = "Users/Public/Documents/Overhead";

std::string FileName(int file)
{
    char name[32];
    std::snprintf(name, sizeof name, "report%02d.txt", file);
    return name;
}

// 4 KiB of plain text, as an editor or a log writer puts it.
std::string TextBlock(char tag)
{
    std::string block;
    while (block.size() < kChange) {
        block += "Quarterly figures, line ";
        block += tag;
        block += ": revenue, costs and the notes that go with them.\n";
    }
    block.resize(kChange);
    return block;
}

// The documents as they are before the play, and the scenario that rewrites them.
fs::path PrepareWrites(const ServedMachine& machine)
{
    const fs::path folder = machine.OnDriveC(kFolder);
    fs::create_directories(folder);
    const std::string before = TextBlock('a');
    for (int file = 0; file < kFiles; ++file) {
        std::ofstream document(folder / FileName(file), std::ios::binary);
        for (int block = 0; block < kWrites / kFiles; ++block) {
            document << before;
        }
    }
    const fs::path scenario = machine.Root() / "write-overhead.jsonl";
    std::ofstream lines(scenario);
    lines << json{{"do", "start"}, {"process", "writer"}, {"program", "/usr/bin/sleep"}, {"arguments", {"3600"}}}.dump()
          << '\n';
    const std::string after = TextBlock('b');
    for (int write = 0; write < kWrites; ++write) {
        const std::string path = "C:\\Users\\Public\\Documents\\Overhead\\" + FileName(write % kFiles);
        lines << json{{"do", "write"},
                      {"process", "writer"},
                      {"path", path},
                      {"offset", (write / kFiles) * kChange},
                      {"text", after}}
                     .dump()
              << '\n';
    }
    lines << json{{"do", "stop"}, {"process", "writer"}}.dump() << '\n';
    return scenario;
}

// Milliseconds from the writer's first change to its end, by the replay's line for it.
double PlayWrites(ServedMachine::Protection protection, std::optional<std::uint16_t> port)
{
    const ServedMachine machine(protection, port);
    const fs::path scenario = PrepareWrites(machine);
    const CommandResult replay = ServedMachine::Replay(scenario);
    std::smatch record;
    if (replay.exitCode != 0 ||
        !std::regex_search(replay.output, record,
                           std::regex("process writer: pid=[0-9]+ changes=([0-9]+) .*first_change_ms=([0-9]+) "
                                      "stopped_ms=- ended_ms=([0-9]+) ended_by=scenario"))) {
        throw std::runtime_error("the writes were not played to the end (exit " + std::to_string(replay.exitCode) +
                                 "):\n" + replay.output.substr(replay.output.size() > 2000 ? replay.output.size() - 2000 : 0));
    }
    if (std::stoi(record[1]) != kWrites) {
        throw std::runtime_error("the writer made " + record[1].str() + " changes, not " + std::to_string(kWrites));
    }
    return std::stod(record[3]) - std::stod(record[2]);
}

}  // namespace

int main(int argc, char**)
{
    if (argc != 1) {
        std::fprintf(stderr, "usage: write_overhead_bench\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "write_overhead_bench: needs root (the service opens the driver stand-in's session)\n");
        return 1;
    }
    if (const char* folder = std::getenv("MORVANE_BENCH_DIR")) {
        ::setenv("TMPDIR", folder, 1);
    }
    try {
        const auto port = ServedMachine::ManagementPortFromEnvironment();
        std::vector<double> ratios;
        for (int pair = 1; pair <= kPairs; ++pair) {
            const double alone = PlayWrites(ServedMachine::StandInAlone, port);
            const double guarded = PlayWrites(ServedMachine::WithService, port);
            std::printf("pair %d: %d writes of 4 KiB into %d files: %.0f ms alone, %.0f ms protected "
                        "(%.0f us more per write)\n",
                        pair, kWrites, kFiles, alone, guarded, (guarded - alone) * 1000 / kWrites);
            std::fflush(stdout);
            ratios.push_back(guarded > 0 ? alone / guarded : 0);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("ratio over %d pairs: min %.3f, median %.3f, max %.3f\n", kPairs, ratios.front(),
                    ratios[ratios.size() / 2], ratios.back());
        Morvane::Bench::PrintRatio("write_overhead", ratios[ratios.size() / 2]);
        return 0;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "write_overhead_bench: %s\n", error.what());
        return 1;
    }
}
