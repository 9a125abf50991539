/*
 * Keeps the latest values of several settings documents in one state that request code reads
 * without asking the document owners. There is an Update overload for each document type. Each one
 * overwrites only the fields that come from its own document, so the documents may arrive in any
 * order and at different times. Readers get copies made under the shared lock and hold nothing
 * locked afterwards.
 */
#include "protocol/handler/CachedSettings.h"

#include "common/encoding/StrictUtf8.h"

namespace Morvane::Dravik::Tervalis::Protocol {

void CachedSettings::Update(const std::shared_ptr<Cfg::Tervalis>& current)
{
    // Converted before the lock: a folder that is not valid UTF-8 throws to the publisher and
    // leaves the cache as it was.
    std::wstring folder = current && current->RecoveredFilesFolder
                              ? Common::Utf8ToWide(*current->RecoveredFilesFolder)
                              : std::wstring{};
    // The document and the folder converted from it change under one lock, so a reader never sees
    // a new document with the previous folder. A null document clears both.
    std::unique_lock lock(mutex_);
    state_.service = current;
    state_.recoveredFilesFolder = std::move(folder);
}

void CachedSettings::Update(const std::shared_ptr<Protection::Cfg::FileProtection>& current)
{
    // Null leaves the earlier flags standing, unlike the service-wide overload, where null empties
    // the cached values.
    if (!current) {
        return;
    }
    std::unique_lock lock(mutex_);
    state_.autoFileRestore = current->AutoFileRestore;
    state_.fileProtectionAutoTerminate = current->AutoTerminate;
    // An optional flag that the document leaves out is cached as false, so readers need not tell
    // absent from off.
    state_.fileProtectionWaitForUserAction = current->WaitForUserAction.value_or(false);
}

void CachedSettings::Update(const std::shared_ptr<Protection::Cfg::SelfDefense>& current)
{
    if (!current) {
        return;
    }
    std::unique_lock lock(mutex_);
    state_.backupAlertEnabled = current->BackupAlertEnabled.value_or(false);
    state_.backupProtectionEnabled = current->BackupProtectionEnabled;
    state_.backupProtectionWhitelistEnabled = current->BackupProtectionWhitelistEnabled;
    state_.mbrProtectionEnabled = current->MBRProtectionEnabled;
}

void CachedSettings::Update(const std::shared_ptr<ML::Cfg::MLAnalysis>& current)
{
    if (!current) {
        return;
    }
    std::unique_lock lock(mutex_);
    state_.mlCollectTelemetry = current->CollectTelemetry;
}

void CachedSettings::Update(const std::shared_ptr<CryptominingProtection::Rules::Cfg::CryptominerRules>& current)
{
    if (!current) {
        return;
    }
    std::unique_lock lock(mutex_);
    state_.cryptominerAutoTerminate = current->AutoTerminate;
    state_.cryptominerWaitForUserAction = current->WaitForUserAction.value_or(false);
}

std::shared_ptr<const Cfg::Tervalis> CachedSettings::ServiceSettings() const
{
    std::shared_lock lock(mutex_);
    // The returned pointer shares ownership, so the caller's document stays alive after a later
    // Update replaces it here.
    return state_.service;
}

std::wstring CachedSettings::RecoveredFilesFolder() const
{
    std::shared_lock lock(mutex_);
    return state_.recoveredFilesFolder;
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
