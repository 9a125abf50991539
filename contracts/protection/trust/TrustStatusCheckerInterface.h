#pragma once

// Turns what the service knows of a process (its image's signer, the white and black lists, the
// signature, its parent) into the trust status the driver is told, and answers the narrower
// yes/no questions asked when processes touch protected objects.
//
//   boost::optional<MonitoredReason> reason;
//   TrustStatus status = checker.GetTrustStatus(process, &reason, true, true);
//   if (checker.IsTrustedProcess(accessor, TrustCheckFlags::TrustedSignatures, true)) { ... }
//
// No operation fails: a missing fact (no file information, an unknown parent, an unreadable
// signature) makes the test that needs it fail. Any thread may call; NotTrustedTrackedOnly is
// never an answer.

#include "common/identity/ProcessInfo.h"
#include "contracts/protection/trust/MonitoredReason.h"
#include "contracts/protection/trust/TrustCheckFlags.h"
#include "contracts/protection/trust/TrustStatus.h"

#include <boost/optional/optional.hpp>

namespace Morvane::Dravik::Tervalis::Protection {

class TrustStatusCheckerInterface {
public:
    virtual ~TrustStatusCheckerInterface() = default;

    // The next operation, with the reason thrown away.
    virtual TrustStatus GetTrustStatus(const ProcessInfo& process, bool checkTrustedPath, bool checkParent) = 0;
    // When `reason` is given it receives the reason of the decision (absent when none applies).
    virtual TrustStatus GetTrustStatus(const ProcessInfo& process, boost::optional<MonitoredReason>* reason,
                                       bool checkTrustedPath, bool checkParent) = 0;
    virtual bool IsTrustedProcess(const ProcessInfo& process, TrustCheckFlags flags, bool lookUpParent) = 0;
    virtual bool IsTrustedOrInstaller(const ProcessInfo& process) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
