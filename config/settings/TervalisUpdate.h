#pragma once

// The update payload of the service-wide settings (root element "Update", schema
// "tervalis_update.xsd"): a new location of the agent core's configuration file.

#include "config/settings/BoundTypeFunctions.h"
#include "config/types/ExtendedPath.h"
#include "config/types/Update.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::Cfg {

class TervalisUpdate final : public FamilyClass<TervalisUpdate, Update> {
public:
    // Made only when the element has no xsi:type or one naming PathFromEnvVar; another kind
    // leaves the payload without a path and the read goes on.
    ClonePtr<PathFromEnvVar> TelemetryQuentaConfigPath;

    static constexpr std::string_view TypeName = "TervalisUpdate";
    static constexpr std::string_view DocumentSchema = "tervalis_update.xsd";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{RequiredMember("TelemetryQuentaConfigPath", &TervalisUpdate::TelemetryQuentaConfigPath)};
    }
};

MORVANE_BOUND_TYPE_FUNCTIONS(TervalisUpdate, TervalisUpdate)

}  // namespace Morvane::Dravik::Tervalis::Cfg

// The family's virtual operations, and the member readers and writers behind them, are
// compiled once, in Update.cpp, rather than in every file that makes one of its objects.
namespace Morvane::Dravik {
extern template class FamilyClass<Tervalis::Cfg::TervalisUpdate, Tervalis::Cfg::Update>;
}  // namespace Morvane::Dravik
