#pragma once

// The updater of the machine-learning settings ("ml_analysis.xml", root element
// "TervalisMLAnalysis", component name "MLAnalysis"; its updates come from the folder "ml/" of
// the content-delivery server). The machine-learning service (detection/ml/MlService.h) follows it.
//
//   MLAnalysisUpdater updater(dataFolder + L"\\ml_analysis.xml",
//                             std::make_unique<DefaultXMLFile>(BackupFilePath(dataFolder, "ml_analysis.xml")), factory);
//
// Payload: MLAnalysisUpdate. Version and CollectTelemetry are taken; Model only when the
// payload carries one, else the current model stays. Writing a document that does not save
// reports failure; with no document nothing is written and the write succeeds. No old fields
// are carried.

#include <memory>
#include <string>

#include "config/settings/MLAnalysis.h"
#include "config/settings/MLAnalysisUpdate.h"
#include "updates/SettingsUpdater.h"

namespace Morvane::Dravik::Tervalis {
// The updater's bases are compiled once, in MLAnalysisUpdater.cpp.
extern template class XMLUpdater<ML::Cfg::MLAnalysis>;
extern template class XMLFileUpdater<ML::Cfg::MLAnalysis>;
extern template class SettingsUpdater<ML::Cfg::MLAnalysis, ML::Cfg::MLAnalysisUpdate>;
}  // namespace Morvane::Dravik::Tervalis

namespace Morvane::Dravik::Tervalis::ML {

class MLAnalysisUpdater final : public SettingsUpdater<Cfg::MLAnalysis, Cfg::MLAnalysisUpdate> {
public:
    static constexpr const char* ComponentName = "MLAnalysis";

    MLAnalysisUpdater(std::wstring filePath, std::unique_ptr<DefaultXMLInterface> defaultSource,
                      const EncryptorFactoryInterface& encryptorFactory);

protected:
    std::unique_ptr<Cfg::MLAnalysis> ApplyUpdate(const Cfg::MLAnalysis& current,
                                                 const Cfg::MLAnalysisUpdate& payload) override;
};

}  // namespace Morvane::Dravik::Tervalis::ML
