#pragma once

// Whether a process's image is signed by a publisher the system trusts
// (protection/signatures/SignatureVerifier.h).

#include "contracts/protection/trust/MonitoredReason.h"

#include "common/identity/ProcessInfo.h"

#include <boost/optional/optional.hpp>

namespace Morvane::Dravik::Tervalis::Protection {

class SignatureVerifierInterface {
public:
    virtual ~SignatureVerifierInterface() = default;

    // False only when the image file cannot be read (CRYPT_E_FILE_ERROR).
    virtual bool IsSignatureReadable(const ProcessInfo& process) = 0;
    // True when the image is trusted; the reason, when asked for, is set also for a trusted image.
    virtual bool IsSignatureTrusted(const ProcessInfo& process, boost::optional<MonitoredReason>* reason) = 0;
    // Forgets every cached verification.
    virtual void ClearCache() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
