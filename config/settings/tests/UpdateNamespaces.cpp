/*
 * Builds the maps of prefixes, namespaces and schema files with which the tests save update
 * payloads. Three payloads share one template that needs nothing but the payload's type and
 * prefix. The service-wide and vendor payloads build their maps by hand, since their entries or
 * order differ.
 */
#include "config/settings/tests/UpdateNamespaces.h"

#include <string>

#include "config/settings/FileProtectionUpdate.h"
#include "config/settings/MLAnalysisUpdate.h"
#include "config/settings/SelfDefenseUpdate.h"
#include "config/settings/SettingsDocuments.h"
#include "config/settings/TervalisUpdate.h"
#include "config/settings/VendorProtectionUpdate.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Testing {

namespace {

using namespace Morvane::Dravik::Tervalis;

// Payload must offer a static Namespace() and a DocumentSchema, which fill the entry under the
// given prefix.
template <class Payload>
NamespaceMap PayloadNamespaces(std::string_view prefix)
{
    NamespaceMap map;
    map["common"] = {ConfigurationNamespace(), std::string(CommonSchemaFile)};
    map[prefix] = {Payload::Namespace(), std::string(Payload::DocumentSchema)};
    return map;
}

}  // namespace

NamespaceMap FileProtectionUpdateNamespaces() { return PayloadNamespaces<Protection::Cfg::FileProtectionUpdate>("protection"); }
NamespaceMap MLAnalysisUpdateNamespaces() { return PayloadNamespaces<ML::Cfg::MLAnalysisUpdate>("ml"); }
NamespaceMap SelfDefenseUpdateNamespaces() { return PayloadNamespaces<Protection::Cfg::SelfDefenseUpdate>("protection"); }

// As the service-wide document: "cfg" first, so that the root takes it.
NamespaceMap TervalisUpdateNamespaces()
{
    NamespaceMap map;
    map["cfg"] = {ConfigurationNamespace(), std::string(Cfg::TervalisUpdate::DocumentSchema)};
    map["common"] = {ConfigurationNamespace(), std::string(CommonSchemaFile)};
    return map;
}

// Has a third entry because the vendor types live in a namespace and schema of their own, apart
// from the protection namespace of the payload.
NamespaceMap VendorProtectionUpdateNamespaces()
{
    NamespaceMap map;
    map["common"] = {ConfigurationNamespace(), std::string(CommonSchemaFile)};
    map["vpcommon"] = {VendorProtectionNamespace(), std::string(VendorProtectionCommonSchemaFile)};
    map["protection"] = {ProtectionNamespace(), std::string(Protection::Cfg::VendorProtectionUpdate::DocumentSchema)};
    return map;
}

}  // namespace Morvane::Dravik::Testing
