/*
 * Builds settings documents in memory, so that a test can state its paths as plain strings. The
 * strings become local path entries through LocalPathEntry(), directly or by way of LocalPaths(),
 * and are stored unchanged, wildcards included. The document builders return a new shared document
 * that the caller may go on changing. AddCondition() works on such a self-defense document in
 * place and can be called again for further conditions.
 */
#pragma once

// File-protection, self-defense and vendor-protection documents for the file monitor's tests,
// built field by field from local paths.
//
//   auto selfDefense = SelfDefenseFiles({"C:\\Prog\\*", "Users\\*\\Docs\\*"}, {"C:\\Prog\\Logs\\*"});
//   AddCondition(*selfDefense, ".*\\\\notepad\\.exe", {"C:\\Notes\\*"});
//   auto vendors = VendorDocument({{"Contoso", {"C:\\Contoso\\*"}}});

#include "config/settings/FileProtection.h"
#include "config/settings/SelfDefense.h"
#include "config/settings/VendorProtection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

inline Tervalis::Cfg::ExtendedPathPtr LocalPathEntry(
    const std::string& path, std::optional<Tervalis::Cfg::FileAccessMask> access = std::nullopt)
{
    auto local = std::make_unique<Tervalis::Cfg::LocalPath>();
    local->Path = path;
    // An unset access leaves the mask absent, which is not the same as naming a mask.
    local->AccessMask = access;
    Tervalis::Cfg::ExtendedPathPtr entry;
    entry = std::move(local);
    return entry;
}

inline Cfg::ExtendedPathList LocalPaths(const std::vector<std::string>& paths)
{
    Cfg::ExtendedPathList list;
    for (const std::string& path : paths) {
        list.push_back(LocalPathEntry(path));
    }
    return list;
}

// The byte fields default to 0, so a mask can be written as {"C:\\Docs\\*"} when the range doesn't
// matter.
struct WatchedMask {
    std::string path;
    std::uint32_t startBytes = 0;
    std::uint32_t countBytes = 0;
};

inline std::shared_ptr<Cfg::FileProtection> FileProtectionMasks(const std::vector<WatchedMask>& includes,
                                                                const std::vector<std::string>& excludes = {})
{
    auto document = std::make_shared<Cfg::FileProtection>();
    for (const WatchedMask& mask : includes) {
        Tervalis::Cfg::MonitoredExtendedPath entry;
        entry.Path = LocalPathEntry(mask.path);
        entry.StartBytes = mask.startBytes;
        entry.CountBytes = mask.countBytes;
        document->Include.push_back(std::move(entry));
    }
    // Exclusions carry no byte range, unlike the includes above, so plain paths are enough.
    document->Exclude = LocalPaths(excludes);
    return document;
}

inline std::shared_ptr<Cfg::SelfDefense> SelfDefenseFiles(const std::vector<std::string>& includes,
                                                          const std::vector<std::string>& excludes = {})
{
    auto document = std::make_shared<Cfg::SelfDefense>();
    document->Files.Include = LocalPaths(includes);
    document->Files.Exclude = LocalPaths(excludes);
    return document;
}

inline void AddCondition(Cfg::SelfDefense& document, const std::string& matcher, const std::vector<std::string>& includes,
                         const std::vector<std::string>& excludes = {})
{
    // The section is created by the first condition and kept by later ones, so calls add up, and a
    // document from SelfDefenseFiles() gets the section only when a condition needs it.
    if (!document.ConditionalProtection) {
        document.ConditionalProtection.emplace();
    }
    Cfg::ProcessStateCondition condition;
    condition.ProcessMatcher = matcher;
    condition.Include = LocalPaths(includes);
    condition.Exclude = LocalPaths(excludes);
    document.ConditionalProtection->ProcessStateCondition.push_back(std::move(condition));
}

// One vendor with its restricted paths. The single access value is applied to each path of the
// entry, so paths with different access need separate entries.
struct VendorPaths {
    VendorPaths(std::string name, std::vector<std::string> paths,
                std::optional<Tervalis::Cfg::FileAccessMask> access = std::nullopt)
        : name(std::move(name)), paths(std::move(paths)), access(access)
    {
    }

    std::string name;
    std::vector<std::string> paths;
    std::optional<Tervalis::Cfg::FileAccessMask> access;
};

inline std::shared_ptr<Cfg::VendorProtection> VendorDocument(const std::vector<VendorPaths>& vendors)
{
    auto document = std::make_shared<Cfg::VendorProtection>();
    for (const VendorPaths& vendor : vendors) {
        // One map per entry, in the order given; two entries with the same name give two maps and
        // aren't merged.
        Tervalis::Vpc::VendorAccessMap map;
        map.VendorName = vendor.name;
        for (const std::string& path : vendor.paths) {
            map.RestrictedPath.push_back(LocalPathEntry(path, vendor.access));
        }
        document->RestrictionAccessMap.VendorAccessMap.push_back(std::move(map));
    }
    return document;
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
