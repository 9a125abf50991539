#pragma once

// The trust test that lets a process reach every protected object: the process and its parent
// are not explicitly monitored and their signatures are trusted, or the image is on the
// self-defense white hash list (TrustStatusCheckerInterface::IsTrustedProcess with the flags 1,
// 2 and 4, parent looked up).

#include "common/identity/ProcessInfo.h"
#include "contracts/protection/trust/TrustStatusCheckerInterface.h"

namespace Morvane::Dravik::Tervalis::Protection {

inline bool IsTrustedAccessor(TrustStatusCheckerInterface& trust, const ProcessInfo& accessor)
{
    return trust.IsTrustedProcess(accessor,
                                  TrustCheckFlags::NotExplicitlyMonitored | TrustCheckFlags::TrustedSignatures |
                                      TrustCheckFlags::SelfDefenseWhiteHash,
                                  true);
}

}  // namespace Morvane::Dravik::Tervalis::Protection
