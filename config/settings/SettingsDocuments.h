#pragma once

// The table of the settings documents and of the statistics document: the root element each
// is saved under, its file and its schema file (relative to the service's data folder), and
// the prefix maps their owners save them with. A map is walked in the order its entries were
// added: the root takes the prefix of the first entry with the document's namespace, and the
// declarations and schema locations follow that order.

#include <string_view>

#include "common/layout/DataFolders.h"
#include "config/xml/NamespaceMap.h"

namespace Morvane::Dravik::Tervalis {

struct SettingsDocumentFiles {
    std::string_view rootElement;
    std::string_view fileName;
    std::string_view schemaFile;
};

inline constexpr SettingsDocumentFiles TervalisDocument{"TervalisConfig", "tervalis.xml", "tervalis.xsd"};
inline constexpr SettingsDocumentFiles FileProtectionDocument{"TervalisFileProtection", "file_protection.xml",
                                                               "protection/file_protection.xsd"};
inline constexpr SettingsDocumentFiles MLAnalysisDocument{"TervalisMLAnalysis", "ml_analysis.xml",
                                                           "ml_analyzer/ml_analysis.xsd"};
inline constexpr SettingsDocumentFiles VendorProtectionDocument{"TervalisVendorProtection", "vendor_protection.xml",
                                                                 "protection/vendor_protection.xsd"};
inline constexpr SettingsDocumentFiles SelfDefenseDocument{"TervalisSelfDefense", "self_defense.xml",
                                                            "protection/self_defense.xsd"};
// Saved under the root element that its schema declares; lives in StatisticsFolder.
inline constexpr SettingsDocumentFiles StatisticsDocument{"TervalisStatistics", "statistics.xml", "statistics.xsd"};
inline constexpr std::string_view StatisticsFolder = Layout::StatisticsFolderName;

// The root element of every update payload.
inline constexpr std::string_view UpdateRootElement = "Update";

// Schema files of the shared types.
inline constexpr std::string_view CommonSchemaFile = "common/common.xsd";
inline constexpr std::string_view VendorProtectionCommonSchemaFile = "common/vendor_protection_common.xsd";

// "cfg": the configuration namespace with "tervalis.xsd", then "common" with the same
// namespace and "common/common.xsd"; the root prefix is "cfg".
NamespaceMap TervalisNamespaces();
// "common", then "protection" with "protection/file_protection.xsd".
NamespaceMap FileProtectionNamespaces();
// "common", then "protection" with "protection/self_defense.xsd".
NamespaceMap SelfDefenseNamespaces();
// "common", "vpcommon" with "common/vendor_protection_common.xsd", then "protection" with
// "protection/vendor_protection.xsd".
NamespaceMap VendorProtectionNamespaces();
// "common", then "ml" with "ml_analyzer/ml_analysis.xsd".
NamespaceMap MLAnalysisNamespaces();
// "statistics" with "statistics.xsd", then "common".
NamespaceMap StatisticsNamespaces();

}  // namespace Morvane::Dravik::Tervalis
