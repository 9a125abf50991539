#include "protection/decisions/ProcessProtector.h"

#include "common/logging/Logger.h"
#include "protection/decisions/SelfDefenseEvent.h"
#include "protection/decisions/TrustedAccessor.h"

namespace Morvane::Dravik::Tervalis::Protection {

namespace {

constexpr std::uint32_t VendorAccessAllowed = 0;

}  // namespace

ProcessProtector::ProcessProtector(ProcessInfoCollectionInterface& processes, VendorInfoCollectionInterface& vendors,
                                   std::shared_ptr<FileInfoProviderInterface> files,
                                   Metrics::AnalyticsCollectorInterface& analytics,
                                   Metrics::StatisticsCollectorInterface& statistics, TrustStatusCheckerInterface& trust)
    : processes_(processes),
      vendors_(vendors),
      files_(std::move(files)),
      analytics_(analytics),
      statistics_(statistics),
      trust_(trust)
{
}

std::uint32_t ProcessProtector::CheckVendorProcessAccess(const boost::optional<ProcessInfo>& target,
                                                         const boost::optional<FileInfo>& targetInfo,
                                                         const ProcessInfo& accessor)
{
    boost::optional<Common::Sha1Hash> hash;
    if (target && target->imageHash.HasValue()) {
        hash = target->imageHash;
    }
    // Only a verified signer names the target's maker.
    boost::optional<Common::Sha1Hash> thumbprint;
    boost::optional<std::wstring> issuee;
    if (targetInfo && targetInfo->SignerVerified) {
        thumbprint = targetInfo->Thumbprint;
        issuee = targetInfo->Issuee;
    }
    const std::uint32_t answer = vendors_.IsVendorProcess(hash, thumbprint, issuee);
    if (answer != VendorAnswer::VendorItem) {
        return answer;
    }
    // A vendor's process has a record: without one, nothing identifies it.
    if (!target) {
        return VendorAnswer::NotVendorItem;
    }
    LOG_INFO << "Target process " << *target << " is found to be a vendor item.";
    if (trust_.IsTrustedProcess(accessor, TrustCheckFlags::TrustedSignatures, true)) {
        LOG_INFO << "Accessing process " << accessor << " is trusted to access process " << *target;
        return VendorAccessAllowed;
    }
    return VendorAnswer::VendorItem;
}

bool ProcessProtector::CheckProcessAccess(const boost::optional<ProcessInfo>& target, const ProcessInfo& accessor)
{
    boost::optional<FileInfo> targetInfo;
    if (target) {
        targetInfo = files_->GetFileInfo(*target);
    }
    const std::uint32_t vendorResult = CheckVendorProcessAccess(target, targetInfo, accessor);
    if (vendorResult == VendorAccessAllowed) {
        return true;
    }

    bool allowed = false;
    if (IsTrustedAccessor(trust_, accessor)) {
        allowed = true;
    } else if (targetInfo && processes_.HasTrustedThumbprint(*targetInfo)) {
        LOG_INFO << "Target Process found to be a Morvane process.";
        allowed = false;
    } else {
        allowed = vendorResult != VendorAnswer::VendorItem;
    }

    const FileInfo accessorInfo = files_->GetFileInfo(accessor);
    if (!allowed) {
        RegisterSelfDefenseEvent(statistics_, Statistics::SelfDefenseType::INJECT_INTO_PROCESS, accessor,
                                 processes_.IsInterpreterImage(accessorInfo),
                                 target ? std::optional<std::wstring>(target->imagePath) : std::nullopt);
    }
    if (!processes_.HasTrustedThumbprint(accessorInfo)) {
        analytics_.RegisterProcessAccess(accessor, allowed);
    }
    return allowed;
}

bool ProcessProtector::CheckThreadAccess(const ProcessInfo&)
{
    return true;
}

}  // namespace Morvane::Dravik::Tervalis::Protection
