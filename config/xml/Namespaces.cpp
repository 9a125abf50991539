/*
 * Defines the accessors that turn the namespace texts into parsed Uri values, each returning a
 * reference to one shared object.
 */
#include "config/xml/Namespaces.h"

#include <string>

namespace Morvane::Dravik {

// The function-local static parses the text on the first call, and concurrent first callers wait
// for it. Later calls return the same object, so callers may keep the reference.
#define DRAVIK_NAMESPACE_CONSTANT(Function, Text)                               \
    const std::optional<Uri>& Function()                                        \
    {                                                                           \
        static const std::optional<Uri> ns = ParseUri(std::string(Text));       \
        return ns;                                                              \
    }

DRAVIK_NAMESPACE_CONSTANT(ConfigurationNamespace, ConfigurationNamespaceText)
DRAVIK_NAMESPACE_CONSTANT(ProtectionNamespace, ProtectionNamespaceText)
DRAVIK_NAMESPACE_CONSTANT(MachineLearningNamespace, MachineLearningNamespaceText)
DRAVIK_NAMESPACE_CONSTANT(VendorProtectionNamespace, VendorProtectionNamespaceText)
DRAVIK_NAMESPACE_CONSTANT(StatisticsNamespace, StatisticsNamespaceText)
DRAVIK_NAMESPACE_CONSTANT(CryptominerRulesNamespace, CryptominerRulesNamespaceText)

#undef DRAVIK_NAMESPACE_CONSTANT

}  // namespace Morvane::Dravik
