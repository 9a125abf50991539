/*
 * Declares functions that build the settings, update and statistics records in code, each returned
 * by value, as counterparts to the XML documents of the fixtures. The path helpers build the
 * polymorphic path members those records hold. A change to a fixture's text needs the same change
 * in its record.
 */
#pragma once

// The records that the fixtures of SettingsFixtures.h hold, built member by member.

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
#include "config/statistics/Statistics.h"

namespace Morvane::Dravik::Testing {

Tervalis::Cfg::Tervalis TervalisRecord();
// TervalisRecord without its optional members.
Tervalis::Cfg::Tervalis TervalisMinimalRecord();
Tervalis::Cfg::TervalisUpdate TervalisUpdateRecord();
Tervalis::Protection::Cfg::FileProtection FileProtectionRecord();
Tervalis::Protection::Cfg::FileProtectionUpdate FileProtectionUpdateRecord();
Tervalis::ML::Cfg::MLAnalysis MLAnalysisRecord();
Tervalis::ML::Cfg::MLAnalysisUpdate MLAnalysisUpdateRecord();
Tervalis::Protection::Cfg::VendorProtection VendorProtectionRecord();
Tervalis::Protection::Cfg::VendorProtectionUpdate VendorProtectionUpdateRecord();
Tervalis::Protection::Cfg::SelfDefense SelfDefenseRecord();
// Same type as SelfDefenseRecord, paired with the fixture that has version 0 and empty lists.
Tervalis::Protection::Cfg::SelfDefense SelfDefenseFreshRecord();
Tervalis::Protection::Cfg::SelfDefenseUpdate SelfDefenseUpdateRecord();
Tervalis::Statistics::Statistics StatisticsRecord();

// Extended paths of each kind.
Tervalis::Cfg::ExtendedPathPtr LocalPathOf(std::string path, std::vector<std::string> subPaths = {},
                                                  std::optional<Tervalis::Cfg::FileAccessMask> mask = {});
// Takes no access mask, unlike LocalPathOf. Sub-paths may be left out, as for a bare TEMP entry.
Tervalis::Cfg::ExtendedPathPtr EnvVarPathOf(std::string variable, std::vector<std::string> subPaths = {});
// With neither a location nor a variable, the sub-paths are its only content, so they have no
// default.
Tervalis::Cfg::ExtendedPathPtr PlainPathOf(std::vector<std::string> subPaths);

}  // namespace Morvane::Dravik::Testing
