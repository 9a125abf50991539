/*
 * Pairs the table of server components with the updaters at hand, matching by name, and lists the
 * names without a match.
 */
#include "updates/CdnUpdaters.h"

#include <algorithm>

#include "updates/CDNUpdater.h"
#include "updates/CdnComponents.h"

namespace Morvane::Dravik::Tervalis {

CdnUpdaters MakeCdnUpdaters(const ConfigurationUpdaters& updaters, const std::string& baseUrl)
{
    CdnUpdaters result;
    const std::vector<UpdaterInterface*> present = updaters.InCommitOrder();
    for (const CdnComponent& component : CdnComponents) {
        const auto found = std::find_if(present.begin(), present.end(), [&component](const UpdaterInterface* updater) {
            return updater->GetName() == component.name;
        });
        if (found == present.end()) {
            result.missing.emplace_back(component.name);
            continue;
        }
        // The base address is joined as given: "base/" and "ml/" make "base/ml/", but "base" makes
        // "baseml/", so callers pass it through CdnBaseUrl first.
        result.updaters.push_back(std::make_unique<CDNUpdater>(**found, baseUrl + std::string(component.folder)));
    }
    return result;
}

}  // namespace Morvane::Dravik::Tervalis
