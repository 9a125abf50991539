// Loading a registry hive image: the time per value and per sub-key of one key holding 200 of
// them and of one holding 20,000. Loading is linear when both are about the same (a reader that
// compared each name with every earlier one would be about 100 times slower per value at 20,000).
//
// Last line: "ratio hive_load: <per-item time at 200 / per-item time at 20,000>", the worse of
// values and sub-keys; about 1 is linear, 0.01 would be quadratic.

#include "BenchReport.h"

#include "platform/registry/detail/Hive.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace Morvane::Platform::Registry::Detail;

constexpr int kSmall = 200;
constexpr int kLarge = 20000;

// The image of a hive whose one key SOFTWARE holds count values (subKeys false) or sub-keys.
std::vector<std::uint8_t> Image(int count, bool subKeys)
{
    Hive hive;
    KeyNode& key = hive.root.AddChild(L"SOFTWARE", hive.nextId++);
    for (int i = 0; i < count; ++i) {
        wchar_t name[32];
        std::swprintf(name, 32, L"item-%06d", i);
        if (subKeys) {
            key.children.emplace_back();
            key.children.back().name = name;
            key.children.back().id = hive.nextId++;
        } else {
            key.values.push_back(ValueNode{name, 4, {1, 2, 3, 4}});
        }
    }
    return SerializeHive(hive);
}

void Load(benchmark::State& state, bool subKeys)
{
    const int count = static_cast<int>(state.range(0));
    const std::vector<std::uint8_t> image = Image(count, subKeys);
    for (auto _ : state) {
        auto hive = ParseHive(image.data(), image.size());
        if (!hive) {
            state.SkipWithError("the image did not load");
            return;
        }
        benchmark::DoNotOptimize(hive);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void LoadValues(benchmark::State& state)
{
    Load(state, false);
}

void LoadSubKeys(benchmark::State& state)
{
    Load(state, true);
}

BENCHMARK(LoadValues)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(LoadSubKeys)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv)
{
    const auto reporter = Morvane::Bench::RunBenchmarks(argc, argv, Morvane::Bench::RecordingReporter::Keep::Medians);
    if (!reporter) {
        return 1;
    }

    // Microseconds per load (the benchmarks' unit) become nanoseconds per item.
    double worst = 0;
    bool first = true;
    for (const char* name : {"LoadValues", "LoadSubKeys"}) {
        const auto small = reporter->Time(std::string(name) + "/" + std::to_string(kSmall));
        const auto large = reporter->Time(std::string(name) + "/" + std::to_string(kLarge));
        if (!small || !large || *small <= 0 || *large <= 0) {
            return 1;
        }
        const double perSmall = *small / kSmall;
        const double perLarge = *large / kLarge;
        std::printf("%s: %.1f ns per item at %d, %.1f ns at %d\n", name, perSmall * 1e3, kSmall, perLarge * 1e3, kLarge);
        const double ratio = perSmall / perLarge;
        worst = first ? ratio : std::min(worst, ratio);
        first = false;
    }
    Morvane::Bench::PrintRatio("hive_load", worst);
    return 0;
}
