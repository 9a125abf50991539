#pragma once

// The global updater's components: each configuration updater named in CdnComponents, wrapped
// in a CDNUpdater whose location is the base address followed by the component's folder, in
// the table's order.
//
//   auto components = MakeCdnUpdaters(updaters, CdnBaseUrl(settings.Updates.BaseURL));
//   // components.updaters -> GlobalUpdater; components.missing -> names the record lacks
//
// The record keeps owning the configuration updaters and must outlive the CDNUpdaters.

#include <memory>
#include <string>
#include <vector>

#include "updates/ConfigurationUpdaters.h"

namespace Morvane::Dravik::Tervalis {

struct CdnUpdaters {
    std::vector<std::unique_ptr<UpdaterInterface>> updaters;
    // Components of the table that the record does not hold (so are not updated).
    std::vector<std::string> missing;
};

CdnUpdaters MakeCdnUpdaters(const ConfigurationUpdaters& updaters, const std::string& baseUrl);

}  // namespace Morvane::Dravik::Tervalis
