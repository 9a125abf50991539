#pragma once

// Why a process is not trusted. It travels, as an optional value, with the process information
// and the alerts; the enumerator names are also the texts printed for it.
//
//   boost::optional<MonitoredReason> reason;
//   checker.GetTrustStatus(process, &reason, true, true);
//   if (reason) LOG_INFO << "Reason: " << *reason;           // "Reason: CertificateNotValid"
//   ParentReason(MonitoredReason::CertificateNotValid);       // ParentCertificateNotValid

#include <cstdint>
#include <ostream>

namespace Morvane::Dravik::Tervalis::Protection {

enum class MonitoredReason : std::uint32_t {
    CertificateNotValid = 0,               // the embedded signature of the image does not verify
    CertificateInBlackList = 1,            // the signer's thumbprint is on the untrusted-signers list
    ProcessExplicitlyMonitored = 2,        // the "Image Signature" list names the image
    ParentCertificateNotValid = 3,         // the three above, found on the parent
    ParentCertificateInBlackList = 4,
    ParentProcessExplicitlyMonitored = 5,
};

// The enumerator name; "unknown" for a number outside 0 to 5.
constexpr const char* MonitoredReasonText(MonitoredReason reason) noexcept
{
    switch (reason) {
    case MonitoredReason::CertificateNotValid: return "CertificateNotValid";
    case MonitoredReason::CertificateInBlackList: return "CertificateInBlackList";
    case MonitoredReason::ProcessExplicitlyMonitored: return "ProcessExplicitlyMonitored";
    case MonitoredReason::ParentCertificateNotValid: return "ParentCertificateNotValid";
    case MonitoredReason::ParentCertificateInBlackList: return "ParentCertificateInBlackList";
    case MonitoredReason::ParentProcessExplicitlyMonitored: return "ParentProcessExplicitlyMonitored";
    }
    return "unknown";
}

// The reason as reported when it was found on the parent of the process: 0, 1 and 2 become 3, 4
// and 5; the parent forms stay as they are.
constexpr MonitoredReason ParentReason(MonitoredReason reason) noexcept
{
    switch (reason) {
    case MonitoredReason::CertificateNotValid: return MonitoredReason::ParentCertificateNotValid;
    case MonitoredReason::CertificateInBlackList: return MonitoredReason::ParentCertificateInBlackList;
    case MonitoredReason::ProcessExplicitlyMonitored: return MonitoredReason::ParentProcessExplicitlyMonitored;
    default: return reason;
    }
}

inline std::ostream& operator<<(std::ostream& stream, MonitoredReason reason)
{
    return stream << MonitoredReasonText(reason);
}

}  // namespace Morvane::Dravik::Tervalis::Protection
