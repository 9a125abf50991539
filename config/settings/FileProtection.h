/*
 * Holds the file-protection settings as plain values and describes to the binding layer how they
 * map to XML. Every struct carries a type name, a namespace and a tuple that pairs element names
 * with member pointers, so the generic templates can read and write it without code of its own.
 * FileProtection nests the smaller structs by value and is the one type here that names a document
 * schema. The macros at the end then give each type its named load, build and save functions.
 */
#pragma once

// The file-protection settings document ("file_protection.xml", root element
// "TervalisFileProtection", schema "protection/file_protection.xsd"): heuristic thresholds,
// what happens to a detected process, watched and excluded paths, thread injection and the
// cloud white list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/settings/BoundTypeFunctions.h"
#include "config/types/ExtendedPath.h"
#include "config/types/PathDiffs.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::Protection::Cfg {

using ExtendedPathList = std::vector<Tervalis::Cfg::ExtendedPathPtr>;

// Thresholds of the behaviour heuristics.
struct Heuristics {
    // The empty braces make a default-made object start at 0; without them the counts would be
    // indeterminate and comparing two objects undefined.
    std::uint32_t AccessTimeIntervalSeconds{};
    std::uint32_t FileCreateDeleteThresholdCount{};
    std::uint32_t MaxAllowedChangeCount{};

    static constexpr std::string_view TypeName = "Heuristics";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    // The tuple's order counts, not the declaration order: MaxAllowedChangeCount is declared last
    // but comes second here. A new member must be added here as well, or it stays outside the
    // mapping although the defaulted == compares it.
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("AccessTimeIntervalSeconds", &Heuristics::AccessTimeIntervalSeconds),
                          Member("MaxAllowedChangeCount", &Heuristics::MaxAllowedChangeCount),
                          Member("FileCreateDeleteThresholdCount", &Heuristics::FileCreateDeleteThresholdCount)};
    }
    friend bool operator==(const Heuristics&, const Heuristics&) = default;
};

// How processes found behaving maliciously through injected threads are treated.
struct ThreadInjection {
    ExtendedPathList BlackList;
    std::uint32_t MultiThreadInjectionThreshold{};

    static constexpr std::string_view TypeName = "ThreadInjection";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("BlackList", &ThreadInjection::BlackList),
                          Member("MultiThreadInjectionThreshold", &ThreadInjection::MultiThreadInjectionThreshold)};
    }
    friend bool operator==(const ThreadInjection&, const ThreadInjection&) = default;
};

// Where the cloud white list is asked.
struct CloudWhiteList {
    std::string Address;
    // In milliseconds, unlike AccessTimeIntervalSeconds in Heuristics: five seconds is 5000 here
    // and 5 there.
    std::uint32_t CacheTimeoutIntervalMilliseconds{};
    bool Enabled{};
    std::uint32_t RequestTimeoutIntervalMilliseconds{};

    static constexpr std::string_view TypeName = "CloudWhiteList";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{
            Member("Enabled", &CloudWhiteList::Enabled), Member("Address", &CloudWhiteList::Address),
            Member("RequestTimeoutIntervalMilliseconds", &CloudWhiteList::RequestTimeoutIntervalMilliseconds),
            Member("CacheTimeoutIntervalMilliseconds", &CloudWhiteList::CacheTimeoutIntervalMilliseconds)};
    }
    friend bool operator==(const CloudWhiteList&, const CloudWhiteList&) = default;
};

// The document. Members in alphabetical order; BoundMembers in the schema's order. Copies are
// deep: every path is cloned with its kind.
class FileProtection {
public:
    bool AllowUserAction{};
    bool AutoFileRestore{};
    bool AutoTerminate{};
    // The Cfg:: prefix is needed because the member has the same name as its type; unqualified,
    // the name would change its meaning inside the class. Here Cfg is Protection::Cfg, so the
    // shared path types are written Tervalis::Cfg.
    Cfg::CloudWhiteList CloudWhiteList;
    bool CollectTelemetry{};
    bool Enabled{};
    ExtendedPathList Exclude;
    Cfg::Heuristics Heuristics;
    // Held by value, so each entry is exactly a MonitoredExtendedPath, whereas Exclude holds
    // pointers that keep each path's own kind.
    std::vector<Tervalis::Cfg::MonitoredExtendedPath> Include;
    Cfg::ThreadInjection ThreadInjection;
    std::uint32_t Version{};
    // When present and true, a detected process waits for the user's decision.
    std::optional<bool> WaitForUserAction;

    static constexpr std::string_view TypeName = "FileProtection";
    static constexpr std::string_view DocumentSchema = "protection/file_protection.xsd";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Version", &FileProtection::Version),
                          Member("Heuristics", &FileProtection::Heuristics),
                          Member("AutoFileRestore", &FileProtection::AutoFileRestore),
                          Member("AutoTerminate", &FileProtection::AutoTerminate),
                          Member("WaitForUserAction", &FileProtection::WaitForUserAction),
                          Member("Enabled", &FileProtection::Enabled),
                          Member("CollectTelemetry", &FileProtection::CollectTelemetry),
                          Member("AllowUserAction", &FileProtection::AllowUserAction),
                          Member("Include", &FileProtection::Include),
                          Member("Exclude", &FileProtection::Exclude),
                          Member("ThreadInjection", &FileProtection::ThreadInjection),
                          Member("CloudWhiteList", &FileProtection::CloudWhiteList)};
    }
    // An absent WaitForUserAction is not equal to one that is present and false.
    friend bool operator==(const FileProtection&, const FileProtection&) = default;
};

// These come after the classes because the generated bodies need complete types.
MORVANE_BOUND_TYPE_FUNCTIONS(FileProtection, FileProtection)
MORVANE_BOUND_TYPE_FUNCTIONS(Heuristics, Heuristics)
MORVANE_BOUND_TYPE_FUNCTIONS(ThreadInjection, ThreadInjection)
MORVANE_BOUND_TYPE_FUNCTIONS(CloudWhiteList, CloudWhiteList)

}  // namespace Morvane::Dravik::Tervalis::Protection::Cfg
