#pragma once

// The machine-learning analysis settings document ("ml_analysis.xml", root element
// "TervalisMLAnalysis", schema "ml_analyzer/ml_analysis.xsd"): the stack-trace model, its
// version and the model's telemetry switch.

#include <cstdint>
#include <string>

#include "config/settings/BoundTypeFunctions.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::ML::Cfg {

class MLAnalysis {
public:
    bool CollectTelemetry{};
    // Base64 text of a zlib stream that holds the model in its text form; not checked here.
    std::string Model;
    std::uint32_t Version{};

    static constexpr std::string_view TypeName = "MLAnalysis";
    static constexpr std::string_view DocumentSchema = "ml_analyzer/ml_analysis.xsd";
    static const std::optional<Uri>& Namespace() { return MachineLearningNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Version", &MLAnalysis::Version),
                          Member("CollectTelemetry", &MLAnalysis::CollectTelemetry),
                          Member("Model", &MLAnalysis::Model)};
    }
    friend bool operator==(const MLAnalysis&, const MLAnalysis&) = default;
};

MORVANE_BOUND_TYPE_FUNCTIONS(MLAnalysis, MLAnalysis)

}  // namespace Morvane::Dravik::Tervalis::ML::Cfg
