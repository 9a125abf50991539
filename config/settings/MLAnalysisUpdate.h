#pragma once

// The update payload of the machine-learning settings (root element "Update", schema
// "ml_analyzer/ml_analysis_update.xsd"): a new telemetry switch and, optionally, a new model.

#include <optional>
#include <string>

#include "config/settings/BoundTypeFunctions.h"
#include "config/types/Update.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::ML::Cfg {

class MLAnalysisUpdate final : public FamilyClass<MLAnalysisUpdate, Tervalis::Cfg::Update> {
public:
    bool CollectTelemetry{};
    std::optional<std::string> Model;

    static constexpr std::string_view TypeName = "MLAnalysisUpdate";
    static constexpr std::string_view DocumentSchema = "ml_analyzer/ml_analysis_update.xsd";
    static const std::optional<Uri>& Namespace() { return MachineLearningNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("CollectTelemetry", &MLAnalysisUpdate::CollectTelemetry),
                          Member("Model", &MLAnalysisUpdate::Model)};
    }
};

MORVANE_BOUND_TYPE_FUNCTIONS(MLAnalysisUpdate, MLAnalysisUpdate)

}  // namespace Morvane::Dravik::Tervalis::ML::Cfg

// The family's virtual operations, and the member readers and writers behind them, are
// compiled once, in Update.cpp, rather than in every file that makes one of its objects.
namespace Morvane::Dravik {
extern template class FamilyClass<Tervalis::ML::Cfg::MLAnalysisUpdate, Tervalis::Cfg::Update>;
}  // namespace Morvane::Dravik
