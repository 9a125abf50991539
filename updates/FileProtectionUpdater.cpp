/*
 * Applies updates to the file-protection settings and carries two switches over from a stored file
 * that no longer validates. An update is checked by IsValidPayload and merged by ApplyUpdate into
 * a copy of the current document. For old fields, LoadOldConfigFields remembers the values found
 * in the old text, and ApplyOldConfigFields later writes them into the pending document.
 */
#include "updates/FileProtectionUpdater.h"

#include "config/settings/SettingsDocuments.h"
#include "contracts/protection/paths/ExtendedPathDiff.h"
#include "updates/ConfigurationTokens.h"
#include "updates/UpdaterLog.h"

#include <string>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protection {

FileProtectionUpdater::FileProtectionUpdater(std::wstring filePath, std::unique_ptr<DefaultXMLInterface> defaultSource,
                                             const EncryptorFactoryInterface& encryptorFactory)
    : SettingsUpdater("FileProtection", std::move(filePath), std::move(defaultSource), encryptorFactory,
                      FileProtectionNamespaces(), std::string(FileProtectionDocument.rootElement))
{
}

bool FileProtectionUpdater::IsValidPayload(const Cfg::FileProtectionUpdate& payload) const
{
    // Absent values and zero pass. A negative one must be stopped here because ApplyUpdate casts
    // to 32 bits unsigned: -1 would become 4294967295.
    for (const auto& [name, value] : {std::pair{"AccessTimeIntervalSeconds", payload.AccessTimeIntervalSeconds},
                                      std::pair{"MaxAllowedChangeCount", payload.MaxAllowedChangeCount}}) {
        if (value && *value < 0) {
            UpdaterLog::Error(std::string("Refused FileProtection update: ") + name + " is negative (" +
                              std::to_string(*value) + ")");
            return false;
        }
    }
    return true;
}

std::unique_ptr<Cfg::FileProtection> FileProtectionUpdater::ApplyUpdate(const Cfg::FileProtection& current,
                                                                        const Cfg::FileProtectionUpdate& payload)
{
    // Starting from a copy keeps every field that the update does not carry, such as Enabled and
    // AutoFileRestore.
    auto next = std::make_unique<Cfg::FileProtection>(current);
    next->Version = payload.Version;
    if (payload.AccessTimeIntervalSeconds) {
        next->Heuristics.AccessTimeIntervalSeconds = static_cast<std::uint32_t>(*payload.AccessTimeIntervalSeconds);
    }
    if (payload.MaxAllowedChangeCount) {
        next->Heuristics.MaxAllowedChangeCount = static_cast<std::uint32_t>(*payload.MaxAllowedChangeCount);
    }
    // The differences give up their added entries to the lists, so they are applied from copies.
    auto includes = payload.Includes;
    auto excludes = payload.Excludes;
    ApplyMonitoredExtendedPathDiff(next->Include, includes);
    ApplyExtendedPathDiff(next->Exclude, excludes);
    next->CollectTelemetry = payload.CollectTelemetry;
    next->ThreadInjection.MultiThreadInjectionThreshold = payload.MultiThreadInjectionThreshold;
    return next;
}

bool FileProtectionUpdater::LoadOldConfigFields(const std::string& text)
{
    if (!RetainOldFields()) {
        return false;
    }
    const auto tokens = SplitTokens(text);
    // Both members are overwritten on each call, so nothing remains from an earlier text. A
    // missing element, or a value other than exactly "true" or "false", leaves its member empty.
    autoFileRestore_ = FindBooleanTokenValue(tokens, {"AutoFileRestore"});
    enabled_ = FindBooleanTokenValue(tokens, {"Enabled"});
    return true;
}

void FileProtectionUpdater::ApplyOldConfigFields()
{
    if (!RetainOldFields()) {
        return;
    }
    // Only values that were found replace those of the pending document: with
    // "<Enabled>false</Enabled>" in the old text, a pending true becomes false, while without the
    // element it stays true.
    ModifyPending([this](Cfg::FileProtection& pending) {
        if (autoFileRestore_) pending.AutoFileRestore = *autoFileRestore_;
        if (enabled_) pending.Enabled = *enabled_;
    });
}

}  // namespace Morvane::Dravik::Tervalis::Protection

namespace Morvane::Dravik::Tervalis {

// An explicit instantiation has to stand in a namespace that encloses the template, hence the
// return to the outer one. The header's extern declarations rely on these definitions.
template class XMLUpdater<Protection::Cfg::FileProtection>;
template class XMLFileUpdater<Protection::Cfg::FileProtection>;
template class SettingsUpdater<Protection::Cfg::FileProtection, Protection::Cfg::FileProtectionUpdate>;

}  // namespace Morvane::Dravik::Tervalis
