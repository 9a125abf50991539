#pragma once

// The update payload of self-defense (root element "Update", schema
// "protection/self_defense_update.xsd"): changes to the guarded paths, process images and
// registry items, and the telemetry switch. It carries nothing for the other switches and
// lists of the document.

#include "config/settings/BoundTypeFunctions.h"
#include "config/types/PathDiffs.h"
#include "config/types/Update.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::Protection::Cfg {

// Changes to Include and Exclude of the document's Files.
struct FileUpdates {
    Tervalis::Cfg::ExtendedPathDiff Excludes;
    Tervalis::Cfg::ExtendedPathDiff Includes;

    static constexpr std::string_view TypeName = "FileUpdates";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Includes", &FileUpdates::Includes), Member("Excludes", &FileUpdates::Excludes)};
    }
    friend bool operator==(const FileUpdates&, const FileUpdates&) = default;
};

class SelfDefenseUpdate final : public FamilyClass<SelfDefenseUpdate, Tervalis::Cfg::Update> {
public:
    bool CollectTelemetry{};
    FileUpdates Files;
    Tervalis::Cfg::PathDiff Processes;
    Tervalis::Cfg::StringDiff RegistryKeys;
    Tervalis::Cfg::StringDiff RegistryValues;

    static constexpr std::string_view TypeName = "SelfDefenseUpdate";
    static constexpr std::string_view DocumentSchema = "protection/self_defense_update.xsd";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Files", &SelfDefenseUpdate::Files),
                          Member("Processes", &SelfDefenseUpdate::Processes),
                          Member("RegistryKeys", &SelfDefenseUpdate::RegistryKeys),
                          Member("RegistryValues", &SelfDefenseUpdate::RegistryValues),
                          Member("CollectTelemetry", &SelfDefenseUpdate::CollectTelemetry)};
    }
};

MORVANE_BOUND_TYPE_FUNCTIONS(SelfDefenseUpdate, SelfDefenseUpdate)
MORVANE_BOUND_TYPE_FUNCTIONS(FileUpdates, FileUpdates)

}  // namespace Morvane::Dravik::Tervalis::Protection::Cfg

// The family's virtual operations, and the member readers and writers behind them, are
// compiled once, in Update.cpp, rather than in every file that makes one of its objects.
namespace Morvane::Dravik {
extern template class FamilyClass<Tervalis::Protection::Cfg::SelfDefenseUpdate, Tervalis::Cfg::Update>;
}  // namespace Morvane::Dravik
