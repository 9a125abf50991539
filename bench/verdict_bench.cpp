// The list manager's image verdict against a bare loop over the same data: two user path lists
// of 500 masks each and two image hash lists of 50,000 hashes each (no signature list), asked
// about a process that none of them names, so that every mask is matched and both hash sets
// are looked up; and the same 1,000 masks matched with PathMatchesMask one by one, then the
// same two hash sets, in the same run. Both are measured in nine rounds, one run of each right
// after the other, and the ratio of each round taken (BenchReport.h, Rounds): a machine busy
// with other work slows both alike.

#include "bench/BenchReport.h"
#include "common/windows/PathMask.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingProcessMonitor.h"
#include "protection/testing/RecordingProcessSuspender.h"
#include "protection/testing/RecordingTrustStatusChecker.h"
#include "restoration/testing/RecordingFileInfoProvider.h"
#include "updates/filtering/FilteringListManager.h"
#include "updates/filtering/HashFilteringList.h"
#include "updates/filtering/UserPathFilteringList.h"

#include <benchmark/benchmark.h>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/core/core.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace Morvane::Dravik::Tervalis;
using Protection::TrustStatus;
namespace Common = Morvane::Dravik::Common;

constexpr int MasksPerList = 500;
constexpr int HashesPerList = 50000;

// Masks of the forms users list: whole image paths, tool folders, wildcards inside.
std::vector<std::string> Masks(const std::string& list)
{
    std::vector<std::string> masks;
    for (int i = 0; i < MasksPerList; ++i) {
        const std::string n = list + std::to_string(i);
        switch (i % 4) {
        case 0: masks.push_back("C:\\Program Files\\Vendor" + n + "\\bin\\app" + n + ".exe"); break;
        case 1: masks.push_back("C:\\Tools\\" + n + "\\*.exe"); break;
        case 2: masks.push_back("*\\AppData\\Local\\Temp\\" + n + "?.exe"); break;
        default: masks.push_back("D:\\Builds\\" + n + "\\*\\tool.exe"); break;
        }
    }
    return masks;
}

// 40 hexadecimal digits made from the number and the list's tag.
std::vector<std::string> Hashes(char tag)
{
    std::vector<std::string> hashes;
    hashes.reserve(HashesPerList);
    for (int i = 0; i < HashesPerList; ++i) {
        char text[41];
        std::snprintf(text, sizeof text, "%c%039X", tag, i);
        hashes.emplace_back(text);
    }
    return hashes;
}

ProcessInfo UnlistedProcess()
{
    ProcessInfo process;
    process.internalId = Common::ProcessID<Common::InternalTag>(7);
    process.imagePath = L"C:\\Users\\Public\\Downloads\\Quarterly report 2026 (final).exe";
    process.imageHash = Common::HashFromHexString(std::string(40, 'F'));
    process.running = true;
    return process;
}

struct Collaborators {
    Metrics::Testing::RecordingStatisticsCollector statistics;
    Protection::Testing::RecordingTrustStatusChecker checker;
    Protection::Testing::RecordingProcessInfoCollection processes;
    Protection::Testing::RecordingProcessMonitor processMonitor;
    Protection::Testing::RecordingProcessSuspender suspender;
    std::shared_ptr<Testing::RecordingFileInfoProvider> files = std::make_shared<Testing::RecordingFileInfoProvider>();
};

std::shared_ptr<Cfg::PathFilteringList> PathDocument(const std::vector<std::string>& masks)
{
    auto document = std::make_shared<Cfg::PathFilteringList>();
    for (const std::string& mask : masks) {
        document->PathInfos.push_back(Cfg::PathInfo{mask, std::nullopt});
    }
    return document;
}

std::shared_ptr<Cfg::HashFilteringList> HashDocument(std::vector<std::string> hashes)
{
    auto document = std::make_shared<Cfg::HashFilteringList>();
    document->Hash = std::move(hashes);
    return document;
}

// The lists and the manager, built once for every run (Google Benchmark calls a benchmark several
// times a run, and building 100,000 hashes each time would be most of the program's time).
struct ManagerWithLists {
    Collaborators with;
    FilteringListManager manager;

    ManagerWithLists()
    {
        const auto pathList = [&](const wchar_t* name, FilteringListColour colour, TrustStatus status,
                                  const std::string& tag) {
            auto list = std::make_unique<UserPathFilteringList>(name, colour, status, nullptr, with.statistics,
                                                                with.checker, with.processes, with.processMonitor,
                                                                with.suspender);
            list->Update(nullptr, PathDocument(Masks(tag)));
            manager.AddList(std::move(list));
        };
        const auto hashList = [&](const wchar_t* name, FilteringListColour colour, TrustStatus status, char tag) {
            auto list =
                std::make_unique<HashFilteringList>(name, colour, status, with.checker, with.processes, with.processMonitor);
            list->Update(nullptr, HashDocument(Hashes(tag)));
            manager.AddList(std::move(list));
        };
        pathList(L"User White Path", FilteringListColour::White, TrustStatus::WhiteListedIgnoreInjections, "w");
        pathList(L"User Black Path", FilteringListColour::Black, TrustStatus::BlackListed, "b");
        hashList(L"Image White Hash", FilteringListColour::White, TrustStatus::WhiteListed, 'A');
        hashList(L"Image Black Hash", FilteringListColour::Black, TrustStatus::BlackListed, 'B');
    }
};

void ManagerImageVerdict(benchmark::State& state)
{
    static auto* const lists = new ManagerWithLists();  // lives as long as the program
    FilteringListManager& manager = lists->manager;
    const ProcessInfo process = UnlistedProcess();
    if (manager.GetImageVerdict(process, nullptr) != FilteringListVerdict::NotListed) {
        state.SkipWithError("the process is listed");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.GetImageVerdict(process, nullptr));
    }
}

// The same masks and hashes as the bare loop keeps them, built once.
struct BareMasksAndHashes {
    std::vector<std::wstring> masks;
    std::vector<std::unordered_set<Common::Sha1Hash>> hashSets{2};

    BareMasksAndHashes()
    {
        for (const char* tag : {"w", "b"}) {
            for (const std::string& mask : Masks(tag)) {
                masks.push_back(Morvane::Platform::Text::Utf8ToWide(mask));
            }
        }
        for (int list = 0; list < 2; ++list) {
            for (const std::string& text : Hashes(list == 0 ? 'A' : 'B')) {
                hashSets[list].insert(Common::HashFromHexString(text));
            }
        }
    }
};

void BareMaskAndHashLoop(benchmark::State& state)
{
    static const auto* const data = new BareMasksAndHashes();  // lives as long as the program
    const std::vector<std::wstring>& masks = data->masks;
    const std::vector<std::unordered_set<Common::Sha1Hash>>& hashSets = data->hashSets;
    const ProcessInfo process = UnlistedProcess();
    for (auto _ : state) {
        bool found = false;
        for (const std::wstring& mask : masks) {
            if (Common::Windows::PathMatchesMask(mask, process.imagePath)) {
                found = true;
                break;
            }
        }
        for (const auto& hashes : hashSets) {
            found = found || hashes.contains(process.imageHash);
        }
        benchmark::DoNotOptimize(found);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // The lists' info lines would otherwise go to the console.
    boost::log::core::get()->set_filter([](const boost::log::attribute_value_set&) { return false; });

    const Morvane::Bench::Rounds rounds("verdict", 9, {"ManagerImageVerdict", &ManagerImageVerdict},
                                        {"BareMaskAndHashLoop", &BareMaskAndHashLoop},
                                        [](benchmark::internal::Benchmark* run) { run->Unit(benchmark::kMicrosecond); });
    const auto reporter = Morvane::Bench::RunBenchmarks(argc, argv, Morvane::Bench::RecordingReporter::Keep::Runs);
    if (!reporter) {
        return 1;
    }
    rounds.PrintRatio(*reporter);
    return 0;
}
