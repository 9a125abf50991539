/*
 * Applies update payloads to settings documents in memory. Each Applied overload takes its
 * document by value, changes that copy and returns it, so the caller's original stays available
 * for comparison. Plain members are assigned, optional ones only when the payload carries them,
 * and lists go through the ApplyDiff overload for their entry type.
 */
#include "config/settings/tests/UpdateApplication.h"

#include <algorithm>

namespace Morvane::Dravik::Testing {

namespace {

namespace C = Tervalis::Cfg;
namespace P = Tervalis::Protection::Cfg;
using PathList = std::vector<C::ExtendedPathPtr>;

bool Contains(const PathList& list, const C::ExtendedPathPtr& path)
{
    return std::find(list.begin(), list.end(), path) != list.end();
}

// Because removal comes last, an entry in both Add and Remove ends up absent. The check runs
// against the growing list, so a path repeated within Add is appended once.
void ApplyDiff(PathList& list, const C::ExtendedPathDiff& diff)
{
    for (const auto& added : diff.Add) {
        if (!Contains(list, added)) {
            list.push_back(added);
        }
    }
    std::erase_if(list, [&](const auto& entry) { return Contains(diff.Remove, entry); });
}

// Adding compares the whole entry, while removing compares the path alone: one Remove path drops
// every entry with that path, whatever its other members hold.
void ApplyDiff(std::vector<C::MonitoredExtendedPath>& list, const C::MonitoredExtendedPathDiff& diff)
{
    for (const auto& added : diff.Add) {
        if (std::find(list.begin(), list.end(), added) == list.end()) {
            list.push_back(added);
        }
    }
    std::erase_if(list, [&](const auto& entry) { return Contains(diff.Remove, entry.Path); });
}

// Serves the process images, registry keys and registry values. Duplicates are not checked on
// adding, but a Remove entry drops all its copies.
template <class Diff>
void ApplyDiff(std::vector<std::string>& list, const Diff& diff)
{
    list.insert(list.end(), diff.Add.begin(), diff.Add.end());
    std::erase_if(list, [&](const auto& entry) {
        return std::find(diff.Remove.begin(), diff.Remove.end(), entry) != diff.Remove.end();
    });
}

}  // namespace

C::Tervalis Applied(C::Tervalis document, const C::TervalisUpdate& payload)
{
    document.Version = payload.Version;
    if (payload.TelemetryQuentaConfigPath) {
        document.Metrics.TelemetryQuentaConfigPath = *payload.TelemetryQuentaConfigPath;
    }
    return document;
}

P::FileProtection Applied(P::FileProtection document, const P::FileProtectionUpdate& payload)
{
    document.Version = payload.Version;
    if (payload.AccessTimeIntervalSeconds) {
        // The conversion wraps modulo 2^32, so a negative number becomes a large one: -5 is stored
        // as 4294967291.
        document.Heuristics.AccessTimeIntervalSeconds = static_cast<std::uint32_t>(*payload.AccessTimeIntervalSeconds);
    }
    if (payload.MaxAllowedChangeCount) {
        document.Heuristics.MaxAllowedChangeCount = static_cast<std::uint32_t>(*payload.MaxAllowedChangeCount);
    }
    // Telemetry and the thread injection threshold are not optional in the payload, so they
    // overwrite the document's values on every update.
    document.CollectTelemetry = payload.CollectTelemetry;
    document.ThreadInjection.MultiThreadInjectionThreshold = payload.MultiThreadInjectionThreshold;
    ApplyDiff(document.Include, payload.Includes);
    ApplyDiff(document.Exclude, payload.Excludes);
    return document;
}

Tervalis::ML::Cfg::MLAnalysis Applied(Tervalis::ML::Cfg::MLAnalysis document,
                                      const Tervalis::ML::Cfg::MLAnalysisUpdate& payload)
{
    document.Version = payload.Version;
    document.CollectTelemetry = payload.CollectTelemetry;
    if (payload.Model) {
        document.Model = *payload.Model;
    }
    return document;
}

P::VendorProtection Applied(P::VendorProtection document, const P::VendorProtectionUpdate& payload)
{
    document.Version = payload.Version;
    // Replaces the whole map and merges nothing, so an empty one in the payload clears the
    // document's vendors. Enabled is left as it was.
    document.RestrictionAccessMap = payload.RestrictionAccessMap;
    return document;
}

P::SelfDefense Applied(P::SelfDefense document, const P::SelfDefenseUpdate& payload)
{
    document.Version = payload.Version;
    document.CollectTelemetry = payload.CollectTelemetry;
    ApplyDiff(document.Files.Include, payload.Files.Includes);
    ApplyDiff(document.Files.Exclude, payload.Files.Excludes);
    ApplyDiff(document.Processes.Image, payload.Processes);
    ApplyDiff(document.Registry.Key, payload.RegistryKeys);
    ApplyDiff(document.Registry.Value, payload.RegistryValues);
    return document;
}

}  // namespace Morvane::Dravik::Testing
