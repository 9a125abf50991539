/*
 * Builds the prefix maps for saving the settings and statistics documents, pairing each prefix
 * with a namespace and a schema file. Each call returns a fresh map by value, so a caller can
 * change its copy without touching another's. Insertion order is part of the result.
 */
#include "config/settings/SettingsDocuments.h"

#include <string>

#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis {

namespace {

void AddCommon(NamespaceMap& map) { map["common"] = {ConfigurationNamespace(), std::string(CommonSchemaFile)}; }

}  // namespace

NamespaceMap TervalisNamespaces()
{
    NamespaceMap map;
    // "cfg" must go in before AddCommon: both entries carry the configuration namespace, and the
    // root takes the first match. Swapped, the root would be saved as common:TervalisConfig.
    map["cfg"] = {ConfigurationNamespace(), std::string(TervalisDocument.schemaFile)};
    AddCommon(map);
    return map;
}

NamespaceMap FileProtectionNamespaces()
{
    NamespaceMap map;
    AddCommon(map);
    map["protection"] = {ProtectionNamespace(), std::string(FileProtectionDocument.schemaFile)};
    return map;
}

NamespaceMap SelfDefenseNamespaces()
{
    NamespaceMap map;
    AddCommon(map);
    map["protection"] = {ProtectionNamespace(), std::string(SelfDefenseDocument.schemaFile)};
    return map;
}

NamespaceMap VendorProtectionNamespaces()
{
    NamespaceMap map;
    AddCommon(map);
    map["vpcommon"] = {VendorProtectionNamespace(), std::string(VendorProtectionCommonSchemaFile)};
    map["protection"] = {ProtectionNamespace(), std::string(VendorProtectionDocument.schemaFile)};
    return map;
}

NamespaceMap MLAnalysisNamespaces()
{
    NamespaceMap map;
    AddCommon(map);
    map["ml"] = {MachineLearningNamespace(), std::string(MLAnalysisDocument.schemaFile)};
    return map;
}

NamespaceMap StatisticsNamespaces()
{
    NamespaceMap map;
    map["statistics"] = {StatisticsNamespace(), std::string(StatisticsDocument.schemaFile)};
    AddCommon(map);
    return map;
}

}  // namespace Morvane::Dravik::Tervalis
