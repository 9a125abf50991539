#pragma once

// The namespaces of the documents. Every namespace is "http://" + NamespaceHost + a path;
// the host is the same in all of them, in every schema under schemas/ and in every
// document the program writes. It takes part in Uri equality: a document written under
// another host is not read as the same types.

#include <optional>
#include <string_view>

#include "config/xml/Uri.h"

namespace Morvane::Dravik {

inline constexpr std::string_view NamespaceHost = "schemas.morvane.com";

inline constexpr std::string_view ConfigurationNamespaceText = "http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg";
inline constexpr std::string_view ProtectionNamespaceText =
    "http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg";
inline constexpr std::string_view MachineLearningNamespaceText = "http://schemas.morvane.com/Morvane/Dravik/Tervalis/ML/Cfg";
inline constexpr std::string_view VendorProtectionNamespaceText = "http://schemas.morvane.com/Morvane/Dravik/Tervalis/Vpc";
inline constexpr std::string_view StatisticsNamespaceText = "http://schemas.morvane.com/Morvane/Dravik/Tervalis/Statistics";
inline constexpr std::string_view CryptominerRulesNamespaceText =
    "http://schemas.morvane.com/Morvane/Dravik/CryptominingProtection/Rules/Cfg";

// The parsed namespaces, built once on first use.
const std::optional<Uri>& ConfigurationNamespace();
const std::optional<Uri>& ProtectionNamespace();
const std::optional<Uri>& MachineLearningNamespace();
const std::optional<Uri>& VendorProtectionNamespace();
const std::optional<Uri>& StatisticsNamespace();
const std::optional<Uri>& CryptominerRulesNamespace();

// The schema-instance namespace (xsi) and the namespace of namespace declarations.
inline constexpr std::string_view SchemaInstanceNamespaceText = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view XmlnsNamespaceText = "http://www.w3.org/2000/xmlns/";

}  // namespace Morvane::Dravik
