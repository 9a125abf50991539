#pragma once

// The decision on touching a protected registry key or value: the trusted vendors' items and
// the stop-flag values of this service and its sibling (common/windows/StopFlagItems.h).
//
//   RegistryProtector protector(processes, vendors, files, analytics, statistics, trust);
//   protector.CheckKeyAccess(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso", accessor);
//   protector.CheckValueAccess(L"HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\MorvaneTervalisService",
//                              L"0693441e-5359-45b7-95cb-19ae4a5437f0", accessor);   // trusted or installer only
//
// A vendor's item may be touched by an accessor whose signatures are trusted (flags 2). A
// stop-flag value (the services key itself, not a sub key, and one of the two value names, case
// ignored) may be written by what IsTrustedOrInstaller accepts, and nothing is recorded. Every
// other item goes through the default decision: allowed for an accessor trusted with the flags
// 1, 2 and 4 (parent looked up); a refusal is recorded as a REGISTRY_ACCESS self-defense
// statistics event; an analytics event is recorded unless the maker signed the accessor.
//
// Key texts appear in the log as plain text, control characters escaped. No state, no lock: any
// number of the driver API's callback threads may call at once; the collaborators guard
// themselves and must outlive the protector.

#include "contracts/metrics/AnalyticsCollectorInterface.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "protection/decisions/RegistryProtectorInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/trust/TrustStatusCheckerInterface.h"
#include "protection/vendors/VendorInfoCollectionInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"

#include <memory>

namespace Morvane::Dravik::Tervalis::Protection {

class RegistryProtector : public RegistryProtectorInterface {
public:
    RegistryProtector(ProcessInfoCollectionInterface& processes, VendorInfoCollectionInterface& vendors,
                      std::shared_ptr<FileInfoProviderInterface> files, Metrics::AnalyticsCollectorInterface& analytics,
                      Metrics::StatisticsCollectorInterface& statistics, TrustStatusCheckerInterface& trust);

    bool CheckKeyAccess(const std::wstring& key, const ProcessInfo& accessor) override;
    bool CheckValueAccess(const std::wstring& key, const std::wstring& valueName, const ProcessInfo& accessor) override;

    // Whether the value is one of the two stop-flag values under one of the two services keys.
    static bool IsStopPreventionItem(const std::wstring& key, const std::wstring& valueName);

private:
    bool IsTrustedVendorAccess(const std::wstring& item, std::uint32_t vendorAnswer, const ProcessInfo& accessor);
    bool DecideDefault(const std::wstring& item, const ProcessInfo& accessor);

    ProcessInfoCollectionInterface& processes_;
    VendorInfoCollectionInterface& vendors_;
    std::shared_ptr<FileInfoProviderInterface> files_;
    Metrics::AnalyticsCollectorInterface& analytics_;
    Metrics::StatisticsCollectorInterface& statistics_;
    TrustStatusCheckerInterface& trust_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
