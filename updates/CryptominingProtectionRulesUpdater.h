#pragma once

// The updater of the cryptominer rules ("rules.xml").
//
// Payload: CryptominerRulesUpdate, applied by ApplyCryptominerRulesUpdate (Version and
// CollectTelemetry from the update, its rules appended, then the removed identifiers dropped;
// AutoTerminate and WaitForUserAction stay). A stored file that no longer validates gives
// nothing to the fall-back.

#include "contracts/cryptomining/rules/cfg/CryptominerRules.h"
#include "contracts/cryptomining/rules/cfg/CryptominerRulesUpdate.h"
#include "updates/SettingsUpdater.h"

namespace Morvane::Dravik::Tervalis {

// The updater's bases are compiled once, in CryptominingProtectionRulesUpdater.cpp.
extern template class XMLUpdater<CryptominingProtection::Rules::Cfg::CryptominerRules>;
extern template class XMLFileUpdater<CryptominingProtection::Rules::Cfg::CryptominerRules>;
extern template class SettingsUpdater<CryptominingProtection::Rules::Cfg::CryptominerRules,
                                      CryptominingProtection::Rules::Cfg::CryptominerRulesUpdate>;

class CryptominingProtectionRulesUpdater final
    : public SettingsUpdater<CryptominingProtection::Rules::Cfg::CryptominerRules,
                             CryptominingProtection::Rules::Cfg::CryptominerRulesUpdate> {
public:
    CryptominingProtectionRulesUpdater(std::wstring filePath, std::unique_ptr<DefaultXMLInterface> defaultSource,
                                       const EncryptorFactoryInterface& encryptorFactory);

protected:
    std::unique_ptr<CryptominingProtection::Rules::Cfg::CryptominerRules> ApplyUpdate(
        const CryptominingProtection::Rules::Cfg::CryptominerRules& current,
        const CryptominingProtection::Rules::Cfg::CryptominerRulesUpdate& payload) override;
};

}  // namespace Morvane::Dravik::Tervalis
