/*
 * Binds the generic settings updater to the cryptominer rules by giving it their name, namespaces,
 * root element and merge function. Reading, validating and publishing are left to the base
 * classes, which are instantiated at the end.
 */
#include "updates/CryptominingProtectionRulesUpdater.h"

namespace Morvane::Dravik::Tervalis {

namespace Rules = CryptominingProtection::Rules::Cfg;

CryptominingProtectionRulesUpdater::CryptominingProtectionRulesUpdater(std::wstring filePath,
                                                                       std::unique_ptr<DefaultXMLInterface> defaultSource,
                                                                       const EncryptorFactoryInterface& encryptorFactory)
    : SettingsUpdater("CryptominingProtectionRules", std::move(filePath), std::move(defaultSource), encryptorFactory,
                      Rules::CryptominerRulesNamespaces(), std::string(Rules::CryptominerRulesRootElement))
{
}

std::unique_ptr<Rules::CryptominerRules> CryptominingProtectionRulesUpdater::ApplyUpdate(
    const Rules::CryptominerRules& current, const Rules::CryptominerRulesUpdate& payload)
{
    // The merge result becomes a new document; the current one is taken as const and stays as it
    // was.
    return std::make_unique<Rules::CryptominerRules>(Rules::ApplyCryptominerRulesUpdate(current, payload));
}

// These match the extern template declarations in the header. Without them, code that includes the
// header would not find the base members at link time.
template class XMLUpdater<CryptominingProtection::Rules::Cfg::CryptominerRules>;
template class XMLFileUpdater<CryptominingProtection::Rules::Cfg::CryptominerRules>;
template class SettingsUpdater<CryptominingProtection::Rules::Cfg::CryptominerRules,
                               CryptominingProtection::Rules::Cfg::CryptominerRulesUpdate>;

}  // namespace Morvane::Dravik::Tervalis
