/*
 * Applies service-wide payloads and saves old values from a stored file that deciphers but does
 * not load. LoadConfigurationFile first hands that file's text to LoadOldConfigFields, which keeps
 * the values in the optional members. Once the fall-back has become pending, ApplyOldConfigFields
 * writes them into it.
 */
#include "updates/TervalisUpdater.h"

#include "common/logging/Logger.h"
#include "config/settings/SettingsDocuments.h"
#include "updates/ConfigurationTokens.h"

namespace Morvane::Dravik::Tervalis {

TervalisUpdater::TervalisUpdater(std::wstring filePath, std::unique_ptr<DefaultXMLInterface> defaultSource,
                                 const EncryptorFactoryInterface& encryptorFactory)
    : SettingsUpdater("Tervalis", std::move(filePath), std::move(defaultSource), encryptorFactory,
                      TervalisNamespaces(), std::string(TervalisDocument.rootElement))
{
}

std::unique_ptr<Cfg::Tervalis> TervalisUpdater::ApplyUpdate(const Cfg::Tervalis& current,
                                                            const Cfg::TervalisUpdate& payload)
{
    // Working on a copy leaves current untouched and keeps every setting that is not assigned
    // below.
    auto next = std::make_unique<Cfg::Tervalis>(current);
    next->Version = payload.Version;
    // A payload without this path leaves the copied one in place.
    if (payload.TelemetryQuentaConfigPath) {
        LOG_WARNING << "Updating quenta config path";
        next->Metrics.TelemetryQuentaConfigPath = *payload.TelemetryQuentaConfigPath;
    }
    return next;
}

bool TervalisUpdater::LoadOldConfigFields(const std::string& text)
{
    // Every member is assigned on each call, so no value from an earlier load lingers.
    const auto tokens = SplitTokens(text);
    enabled_ = FindBooleanTokenValue(tokens, {"Enabled"});
    removableDriveProtection_ = FindBooleanTokenValue(tokens, {"RemovableDriveProtection"});
    networkFileProtection_ = FindBooleanTokenValue(tokens, {"NetworkFileProtection"});
    recoveredFilesFolder_ = FindTokenValue(tokens, {"RecoveredFilesFolder"});
    cryptominingProtection_ = FindBooleanTokenValue(tokens, {"CryptominingProtection"});
    authenticationRequired_ = FindBooleanTokenValue(tokens, {"AuthenticationRequired"});
    // True means that the text was searched, not that something was found; with nothing found,
    // ApplyOldConfigFields changes no setting.
    return true;
}

void TervalisUpdater::ApplyOldConfigFields()
{
    ModifyPending([this](Cfg::Tervalis& pending) {
        // Only values that were found replace those of the fall-back, and a found false counts as
        // a value.
        if (enabled_) pending.Enabled = *enabled_;
        if (removableDriveProtection_) pending.RemovableDriveProtection = *removableDriveProtection_;
        if (networkFileProtection_) pending.NetworkFileProtection = *networkFileProtection_;
        if (cryptominingProtection_) pending.CryptominingProtection = *cryptominingProtection_;
        if (authenticationRequired_) pending.AuthenticationRequired = *authenticationRequired_;
        if (recoveredFilesFolder_) pending.RecoveredFilesFolder = *recoveredFilesFolder_;
    });
}

// These definitions match the extern template declarations in the header; without them, sources
// relying on those declarations could fail to link.
template class XMLUpdater<Cfg::Tervalis>;
template class XMLFileUpdater<Cfg::Tervalis>;
template class SettingsUpdater<Cfg::Tervalis, Cfg::TervalisUpdate>;

}  // namespace Morvane::Dravik::Tervalis
