// Inputs per second of the XML fuzz entry point over its fixed inputs: the seed documents (valid
// and malformed) and the fixed random byte strings that the fuzz test also runs.

#include "config/tests/FuzzSeeds.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void RunAll(benchmark::State& state, const std::vector<std::string>& inputs)
{
    for (auto _ : state) {
        for (const std::string& input : inputs) {
            benchmark::DoNotOptimize(
                LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs.size()));
}

void Seeds(benchmark::State& state)
{
    RunAll(state, Morvane::Dravik::Testing::FuzzSeeds());
}

void RandomBytes(benchmark::State& state)
{
    std::mt19937 random(20240601);
    std::vector<std::string> inputs(200);
    for (auto& input : inputs) {
        input.resize(random() % 300);
        for (auto& byte : input) {
            byte = static_cast<char>(random());
        }
    }
    RunAll(state, inputs);
}

}  // namespace

BENCHMARK(Seeds)->Unit(benchmark::kMillisecond);
BENCHMARK(RandomBytes)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
