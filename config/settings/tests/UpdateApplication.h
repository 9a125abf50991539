#pragma once

// Applies an update payload to a copy of its document the way the settings updaters do, so
// that the tests can show which members a payload reaches.
//
// Diffs: the Add entries first (an extended path equal to one already in the list is not
// added again; strings are always appended), then every entry equal to a Remove entry is
// dropped (a monitored path by its path).

#include "config/settings/FileProtection.h"
#include "config/settings/FileProtectionUpdate.h"
#include "config/settings/MLAnalysis.h"
#include "config/settings/MLAnalysisUpdate.h"
#include "config/settings/SelfDefense.h"
#include "config/settings/SelfDefenseUpdate.h"
#include "config/settings/Tervalis.h"
#include "config/settings/TervalisUpdate.h"
#include "config/settings/VendorProtection.h"
#include "config/settings/VendorProtectionUpdate.h"

namespace Morvane::Dravik::Testing {

Tervalis::Cfg::Tervalis Applied(Tervalis::Cfg::Tervalis document, const Tervalis::Cfg::TervalisUpdate& payload);
Tervalis::Protection::Cfg::FileProtection Applied(Tervalis::Protection::Cfg::FileProtection document,
                                                  const Tervalis::Protection::Cfg::FileProtectionUpdate& payload);
Tervalis::ML::Cfg::MLAnalysis Applied(Tervalis::ML::Cfg::MLAnalysis document,
                                      const Tervalis::ML::Cfg::MLAnalysisUpdate& payload);
Tervalis::Protection::Cfg::VendorProtection Applied(Tervalis::Protection::Cfg::VendorProtection document,
                                                    const Tervalis::Protection::Cfg::VendorProtectionUpdate& payload);
Tervalis::Protection::Cfg::SelfDefense Applied(Tervalis::Protection::Cfg::SelfDefense document,
                                               const Tervalis::Protection::Cfg::SelfDefenseUpdate& payload);

}  // namespace Morvane::Dravik::Testing
