#pragma once

// Prefix maps for saving update payloads, which the program itself never saves: the common
// namespace, then the payload's own namespace with its schema (for the service-wide payload,
// "cfg" first, as the service-wide document has it).

#include "config/xml/NamespaceMap.h"

namespace Morvane::Dravik::Testing {

NamespaceMap TervalisUpdateNamespaces();
NamespaceMap FileProtectionUpdateNamespaces();
NamespaceMap MLAnalysisUpdateNamespaces();
NamespaceMap VendorProtectionUpdateNamespaces();
NamespaceMap SelfDefenseUpdateNamespaces();

}  // namespace Morvane::Dravik::Testing
