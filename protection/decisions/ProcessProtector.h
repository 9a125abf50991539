#pragma once

// The decision on opening a protected process: the service's own and the maker's processes, and
// the processes of trusted vendors. An accessor that the trust status checker trusts (flags 1,
// 2 and 4, parent looked up) may open anything; a vendor's process may also be opened by an
// accessor whose signatures are trusted (flags 2); every other opening of a maker's or a vendor's
// process is refused and recorded as an INJECT_INTO_PROCESS self-defense statistics event. Each
// decision past the vendor test also records an analytics event, unless the accessor is signed by
// the maker.
//
//   ProcessProtector protector(processes, vendors, files, analytics, statistics, trust);
//   protector.CheckProcessAccess(target, accessor);   // false: remove the dangerous rights
//   protector.CheckThreadAccess(accessor);            // true, always
//
// Signer facts count only when verified: a target whose signature does not verify is never
// taken for the maker's or a vendor's process by its signer. No state, no lock: any number of
// the driver API's callback threads may call at once; the collaborators guard themselves and
// must outlive the protector.

#include "contracts/metrics/AnalyticsCollectorInterface.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "protection/decisions/ProcessProtectorInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/trust/TrustStatusCheckerInterface.h"
#include "protection/vendors/VendorInfoCollectionInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"

#include <memory>

namespace Morvane::Dravik::Tervalis::Protection {

class ProcessProtector : public ProcessProtectorInterface {
public:
    ProcessProtector(ProcessInfoCollectionInterface& processes, VendorInfoCollectionInterface& vendors,
                     std::shared_ptr<FileInfoProviderInterface> files, Metrics::AnalyticsCollectorInterface& analytics,
                     Metrics::StatisticsCollectorInterface& statistics, TrustStatusCheckerInterface& trust);

    bool CheckProcessAccess(const boost::optional<ProcessInfo>& target, const ProcessInfo& accessor) override;
    bool CheckThreadAccess(const ProcessInfo& accessor) override;

private:
    // 0 allowed (a trusted accessor of a vendor's process), 1 a vendor's process, 2 no vendor's.
    std::uint32_t CheckVendorProcessAccess(const boost::optional<ProcessInfo>& target,
                                           const boost::optional<FileInfo>& targetInfo, const ProcessInfo& accessor);

    ProcessInfoCollectionInterface& processes_;
    VendorInfoCollectionInterface& vendors_;
    std::shared_ptr<FileInfoProviderInterface> files_;
    Metrics::AnalyticsCollectorInterface& analytics_;
    Metrics::StatisticsCollectorInterface& statistics_;
    TrustStatusCheckerInterface& trust_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
