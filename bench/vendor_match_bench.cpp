// The vendor collection's path test against a bare loop of std::wregex searches: 20 vendors of
// 10 restricted paths each, asked for a path that none of them restricts (so every pattern is
// searched), and the same 200 patterns compiled once as std::wregex and searched one by one, in
// the same run. Repeated, and the medians compared.

#include "bench/BenchReport.h"
#include "protection/vendors/EscapeRegex.h"
#include "protection/vendors/VendorInfoCollection.h"

#include <benchmark/benchmark.h>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/core/core.hpp>

#include <regex>
#include <string>
#include <vector>

namespace {

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protection;

constexpr int VendorCount = 20;
constexpr int PatternsPerVendor = 10;
const std::wstring UnrestrictedPath = L"C:\\Users\\Public\\Documents\\Quarterly report 2026 (final).docx";

// Paths of the kinds vendors restrict: program and data folders, wildcards inside and at the end.
std::vector<RestrictedPath> VendorPaths(int vendor)
{
    const std::wstring name = L"Vendor" + std::to_wstring(vendor);
    const std::wstring forms[PatternsPerVendor] = {
        L"C:\\Program Files\\" + name + L"\\*",
        L"C:\\Program Files (x86)\\" + name + L"\\*",
        L"C:\\ProgramData\\" + name + L"\\Config\\*.xml",
        L"C:\\ProgramData\\" + name + L"\\Logs\\*",
        L"*\\" + name + L"\\Quarantine\\*",
        L"C:\\Windows\\System32\\drivers\\" + name + L"*.sys",
        L"C:\\Users\\*\\AppData\\Local\\" + name + L"\\*",
        L"C:\\Users\\*\\AppData\\Roaming\\" + name + L"\\settings.db",
        L"D:\\" + name + L"\\Backup\\*.bak",
        L"C:\\" + name + L"\\Update\\?\\*",
    };
    std::vector<RestrictedPath> paths;
    for (int i = 0; i < PatternsPerVendor; ++i) {
        paths.emplace_back(forms[i], i % 2 == 0 ? AccessMask::Write : AccessMask::ReadWrite);
    }
    return paths;
}

void VendorCollectionPathMask(benchmark::State& state)
{
    VendorInfoCollection vendors;
    for (int vendor = 0; vendor < VendorCount; ++vendor) {
        vendors.AddRestrictedPath(L"Vendor" + std::to_wstring(vendor), VendorPaths(vendor));
    }
    if (vendors.GetRestrictedPathMask(UnrestrictedPath) != VendorAnswer::NotRestricted) {
        state.SkipWithError("the path is restricted");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(vendors.GetRestrictedPathMask(UnrestrictedPath));
    }
}

void CompiledRegexLoop(benchmark::State& state)
{
    std::vector<std::wregex> patterns;
    for (int vendor = 0; vendor < VendorCount; ++vendor) {
        for (const RestrictedPath& path : VendorPaths(vendor)) {
            patterns.emplace_back(EscapeRegex(path.first), std::regex_constants::ECMAScript);
        }
    }
    for (auto _ : state) {
        bool found = false;
        for (const std::wregex& pattern : patterns) {
            found = std::regex_search(UnrestrictedPath, pattern) || found;
        }
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(VendorCollectionPathMask)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(CompiledRegexLoop)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv)
{
    // The collection's debug and info lines would otherwise go to the console.
    boost::log::core::get()->set_filter([](const boost::log::attribute_value_set&) { return false; });

    const auto reporter = Morvane::Bench::RunBenchmarks(argc, argv, Morvane::Bench::RecordingReporter::Keep::Medians);
    if (!reporter) {
        return 1;
    }
    Morvane::Bench::PrintTimeRatio(*reporter, "vendor_match", "VendorCollectionPathMask", "CompiledRegexLoop");
    return 0;
}
