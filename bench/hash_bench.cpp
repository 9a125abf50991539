// Throughput of the hash calculator's SHA-256 of a file against the sha256sum tool: the same
// 256 MiB file, held in the page cache, hashed by both in the same run.

#include "bench/BenchReport.h"
#include "common/crypto/HashCalculator.h"

#include <benchmark/benchmark.h>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/core/core.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t FileSize = 256u << 20;
constexpr int Iterations = 5;

// Set by main before the benchmarks run; both of them read it.
std::filesystem::path benchFile;
// Seconds per hash of each benchmark, from its last run.
std::map<std::string, double> secondsPerHash;

// Creates the file in a fresh folder of its own, which main later removes whole through the file's
// parent path.
std::filesystem::path MakeFile()
{
    std::string folder = (std::filesystem::temp_directory_path() / "hash-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const auto path = std::filesystem::path(folder) / "data.bin";
    std::ofstream out(path, std::ios::binary);
    // 131,072 words of 8 bytes make a block of 1 MiB, so 256 writes give exactly FileSize.
    std::vector<std::uint64_t> block(1 << 17);
    // The fixed seed gives the same contents on every run. It must not be zero, since these shifts
    // and xors would then produce only zeros.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t written = 0; written < FileSize; written += block.size() * sizeof(std::uint64_t)) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
    }
    return path;
}

// Runs sha256sum on the file with its output thrown away; true when it succeeded.
bool RunSha256sum()
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string file = benchFile.string();
    char tool[] = "sha256sum";
    char* argv[] = {tool, file.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The spawn result is checked first: after a failed spawn, waiting on a pid of -1 would mean
    // waiting for any child.
    return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Keeps its own clock, because main computes the ratio from secondsPerHash and not from the
// library's report. A failed hash returns before the map is written, so it leaves no figure
// behind.
template <class Hash>
void Measure(benchmark::State& state, const char* name, Hash hash)
{
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!hash()) {
            state.SkipWithError("hashing failed");
            return;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    secondsPerHash[name] = elapsed.count() / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize));
}

void HashCalculatorSha256(benchmark::State& state)
{
    const Morvane::Dravik::Common::Windows::HashCalculator calculator;
    Measure(state, "ours", [&] { return calculator.HashFileSha256(benchFile, 0).has_value(); });
}

// Each iteration includes starting the process and waiting for its end, not just the hashing.
void Sha256sumTool(benchmark::State& state)
{
    Measure(state, "sha256sum", RunSha256sum);
}

// Real time is needed for a fair comparison: the tool works in a child process, whose processor
// time is not counted as this one's.
BENCHMARK(HashCalculatorSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(Iterations);
BENCHMARK(Sha256sumTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(Iterations);

}  // namespace

int main(int argc, char** argv)
{
    // Failures are reported by the benchmark itself.
    boost::log::core::get()->set_filter([](const boost::log::attribute_value_set&) { return false; });

    // Comes before MakeFile, so that refused arguments leave no 256 MiB file behind.
    if (!Morvane::Bench::InitializeBenchmarks(argc, argv)) {
        return 1;
    }
    benchFile = MakeFile();
    RunSha256sum();  // brings the file into the page cache
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(benchFile.parent_path());

    const auto ours = secondsPerHash.find("ours");
    const auto reference = secondsPerHash.find("sha256sum");
    // A benchmark that failed or was filtered out has no entry, and then no ratio is printed.
    if (ours == secondsPerHash.end() || reference == secondsPerHash.end() || ours->second <= 0) {
        return 1;
    }
    // Our speed as a share of the tool's: 0.20 s for the tool against 0.25 s for ours gives 0.8.
    Morvane::Bench::PrintRatio("hash", reference->second / ours->second);
    return 0;
}
