#pragma once

// The update payload of the file-protection settings (root element "Update", schema
// "protection/file_protection_update.xsd"). It leaves the detection actions, Enabled,
// AllowUserAction, the create/delete threshold, the thread-injection black list and the
// cloud white list alone.

#include <cstdint>
#include <optional>

#include "config/settings/BoundTypeFunctions.h"
#include "config/types/PathDiffs.h"
#include "config/types/Update.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::Protection::Cfg {

class FileProtectionUpdate final : public FamilyClass<FileProtectionUpdate, Tervalis::Cfg::Update> {
public:
    // The two thresholds are signed here although the document holds them unsigned.
    std::optional<std::int32_t> AccessTimeIntervalSeconds;
    bool CollectTelemetry{};
    Tervalis::Cfg::ExtendedPathDiff Excludes;
    Tervalis::Cfg::MonitoredExtendedPathDiff Includes;
    std::optional<std::int32_t> MaxAllowedChangeCount;
    std::uint32_t MultiThreadInjectionThreshold{};

    static constexpr std::string_view TypeName = "FileProtectionUpdate";
    static constexpr std::string_view DocumentSchema = "protection/file_protection_update.xsd";
    static const std::optional<Uri>& Namespace() { return ProtectionNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{
            Member("AccessTimeIntervalSeconds", &FileProtectionUpdate::AccessTimeIntervalSeconds),
            Member("MaxAllowedChangeCount", &FileProtectionUpdate::MaxAllowedChangeCount),
            Member("Includes", &FileProtectionUpdate::Includes),
            Member("Excludes", &FileProtectionUpdate::Excludes),
            Member("CollectTelemetry", &FileProtectionUpdate::CollectTelemetry),
            Member("MultiThreadInjectionThreshold", &FileProtectionUpdate::MultiThreadInjectionThreshold)};
    }
};

MORVANE_BOUND_TYPE_FUNCTIONS(FileProtectionUpdate, FileProtectionUpdate)

}  // namespace Morvane::Dravik::Tervalis::Protection::Cfg

// The family's virtual operations, and the member readers and writers behind them, are
// compiled once, in Update.cpp, rather than in every file that makes one of its objects.
namespace Morvane::Dravik {
extern template class FamilyClass<Tervalis::Protection::Cfg::FileProtectionUpdate, Tervalis::Cfg::Update>;
}  // namespace Morvane::Dravik
