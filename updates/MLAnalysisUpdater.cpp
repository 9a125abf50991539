/*
 * Derives the next machine-learning settings document from the current one and a payload; the
 * remaining work lies in the SettingsUpdater base, instantiated here for these types.
 */
#include "updates/MLAnalysisUpdater.h"

#include "config/settings/SettingsDocuments.h"

namespace Morvane::Dravik::Tervalis::ML {

MLAnalysisUpdater::MLAnalysisUpdater(std::wstring filePath, std::unique_ptr<DefaultXMLInterface> defaultSource,
                                     const EncryptorFactoryInterface& encryptorFactory)
    : SettingsUpdater(ComponentName, std::move(filePath), std::move(defaultSource), encryptorFactory,
                      MLAnalysisNamespaces(), std::string(MLAnalysisDocument.rootElement))
{
}

std::unique_ptr<Cfg::MLAnalysis> MLAnalysisUpdater::ApplyUpdate(const Cfg::MLAnalysis& current,
                                                                const Cfg::MLAnalysisUpdate& payload)
{
    // Working on a copy leaves current untouched and carries over whatever the payload does not
    // set.
    auto next = std::make_unique<Cfg::MLAnalysis>(current);
    next->Version = payload.Version;
    next->CollectTelemetry = payload.CollectTelemetry;
    if (payload.Model) {
        next->Model = *payload.Model;
    }
    return next;
}

}  // namespace Morvane::Dravik::Tervalis::ML

namespace Morvane::Dravik::Tervalis {

// These match the extern declarations in the header and must stand in a namespace enclosing the
// templates, hence outside ML.
template class XMLUpdater<ML::Cfg::MLAnalysis>;
template class XMLFileUpdater<ML::Cfg::MLAnalysis>;
template class SettingsUpdater<ML::Cfg::MLAnalysis, ML::Cfg::MLAnalysisUpdate>;

}  // namespace Morvane::Dravik::Tervalis
