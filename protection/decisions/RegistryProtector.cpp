#include "protection/decisions/RegistryProtector.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "common/windows/StopFlagItems.h"
#include "platform/paths/WindowsPath.h"
#include "protection/decisions/SelfDefenseEvent.h"
#include "protection/decisions/TrustedAccessor.h"

namespace Morvane::Dravik::Tervalis::Protection {

using Common::Windows::EscapedUtf8;

RegistryProtector::RegistryProtector(ProcessInfoCollectionInterface& processes, VendorInfoCollectionInterface& vendors,
                                     std::shared_ptr<FileInfoProviderInterface> files,
                                     Metrics::AnalyticsCollectorInterface& analytics,
                                     Metrics::StatisticsCollectorInterface& statistics,
                                     TrustStatusCheckerInterface& trust)
    : processes_(processes),
      vendors_(vendors),
      files_(std::move(files)),
      analytics_(analytics),
      statistics_(statistics),
      trust_(trust)
{
}

bool RegistryProtector::IsStopPreventionItem(const std::wstring& key, const std::wstring& valueName)
{
    bool serviceKey = false;
    try {
        serviceKey = GetServiceKeyRegex().Matches(key) || GetOtherServiceKeyRegex().Matches(key);
    } catch (const std::exception& error) {
        // The value still meets the default decision, which lets no untrusted process write it.
        LOG_ERROR << "Failed to match registry key " << EscapedUtf8(key) << " against the service keys: " << error.what();
    }
    if (!serviceKey) {
        return false;
    }
    const std::wstring name = Platform::Paths::FoldCase(valueName);
    return name == Platform::Paths::FoldCase(GetStopFlagValueName()) ||
           name == Platform::Paths::FoldCase(GetOtherServiceValueName());
}

bool RegistryProtector::CheckKeyAccess(const std::wstring& key, const ProcessInfo& accessor)
{
    if (IsTrustedVendorAccess(key, vendors_.IsRestrictedKey(key), accessor)) {
        LOG_INFO << "Accessing process " << accessor << " is trusted to access registry key " << EscapedUtf8(key);
        return true;
    }
    return DecideDefault(key, accessor);
}

bool RegistryProtector::CheckValueAccess(const std::wstring& key, const std::wstring& valueName,
                                         const ProcessInfo& accessor)
{
    const std::wstring item = key + L"\\" + valueName;
    if (IsTrustedVendorAccess(item, vendors_.IsRestrictedValue(item), accessor)) {
        LOG_INFO << "Accessing process " << accessor << " is trusted to access registry key value "
                 << EscapedUtf8(item);
        return true;
    }
    if (IsStopPreventionItem(key, valueName)) {
        return trust_.IsTrustedOrInstaller(accessor);
    }
    return DecideDefault(item, accessor);
}

bool RegistryProtector::IsTrustedVendorAccess(const std::wstring& item, std::uint32_t vendorAnswer,
                                              const ProcessInfo& accessor)
{
    if (vendorAnswer != VendorAnswer::VendorItem) {
        return false;
    }
    LOG_INFO << "Target registry item " << EscapedUtf8(item) << " is found to be a vendor item.";
    return trust_.IsTrustedProcess(accessor, TrustCheckFlags::TrustedSignatures, true);
}

bool RegistryProtector::DecideDefault(const std::wstring& item, const ProcessInfo& accessor)
{
    const FileInfo accessorInfo = files_->GetFileInfo(accessor);
    const bool allowed = IsTrustedAccessor(trust_, accessor);
    if (!allowed) {
        RegisterSelfDefenseEvent(statistics_, Statistics::SelfDefenseType::REGISTRY_ACCESS, accessor,
                                 processes_.IsInterpreterImage(accessorInfo), item);
    }
    if (!processes_.HasTrustedThumbprint(accessorInfo)) {
        analytics_.RegisterRegistryAccess(accessor, allowed, item);
    }
    return allowed;
}

}  // namespace Morvane::Dravik::Tervalis::Protection
