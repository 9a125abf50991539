#pragma once

// How a policy plan changes the settings documents: each function changes a copy of the
// current document in place and tells whether anything differed, so that the caller publishes
// only documents that changed.
//
//   auto copy = std::make_shared<Protection::Cfg::FileProtection>(*updater.GetConfiguration());
//   if (ApplyPolicyToFileProtection(*copy, plan)) updater.SetConfiguration(copy);
//
// The restore folder of the service-wide settings needs the drive kind, the session and an
// alert, so the request handler applies it itself.

#include "protocol/types/PolicyPlan.h"

#include "config/settings/FileProtection.h"
#include "config/settings/SelfDefense.h"
#include "config/settings/Tervalis.h"
#include "contracts/cryptomining/rules/cfg/CryptominerRules.h"

#include <optional>
#include <string>

namespace Morvane::Dravik::Tervalis::Protocol {

// PlanId (when one is given) and the three protection switches. A plan id that differs counts
// as a change, so that the document holding it is written.
bool ApplyPolicyToServiceSettings(Cfg::Tervalis& settings, const PolicyPlan& plan,
                                  const std::optional<std::wstring>& planId);

// The ransomware detection action and the file-protection switch.
bool ApplyPolicyToFileProtection(Protection::Cfg::FileProtection& settings, const PolicyPlan& plan);

// The backup switches, the self-defense switch and the uninstallation password. A document
// without password protection gets it only when the plan switches it on or carries a hash.
bool ApplyPolicyToSelfDefense(Protection::Cfg::SelfDefense& settings, const PolicyPlan& plan);

// The cryptomining detection action. The caller applies it only while the plan switches
// cryptomining protection on.
bool ApplyPolicyToCryptominerRules(CryptominingProtection::Rules::Cfg::CryptominerRules& rules,
                                   const PolicyPlan& plan);

}  // namespace Morvane::Dravik::Tervalis::Protocol
