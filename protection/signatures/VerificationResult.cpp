/*
 * Translates numeric trust results in two independent ways: a switch gives the words for the log,
 * and a table gives the certificate error used in the configuration. Both end in a fallback, so an
 * unlisted code still gets an answer. The logging function takes the thread's last error and hands
 * it to the switch, which uses it for a single code.
 */
#include "protection/signatures/VerificationResult.h"

#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"
#include "platform/trust/TrustTable.h"

#include <utility>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace TrustResult = Platform::Trust::TrustResult;
using Cfg::CertificateError;

// The last error matters only for NoSignature and is ignored for every other code, so a stale
// value does no harm there.
std::string VerificationResultText(std::uint32_t code, std::uint32_t lastError)
{
    switch (code) {
    case TrustResult::Verified:
        return "success";
    case TrustResult::NoSignature: {
        // The provider also returns NoSignature when it failed to examine the file, and the last
        // error tells the cases apart. With SubjectFormUnknown the text begins "no signature";
        // with a last error outside these three, such as access denied, it begins "unknown error
        // trying to verify the signature".
        const bool noSignature = lastError == TrustResult::NoSignature || lastError == TrustResult::SubjectFormUnknown ||
                                 lastError == TrustResult::ProviderUnknown;
        return std::string(noSignature ? "no signature" : "unknown error trying to verify the signature") + " (" +
               Platform::Text::WideToUtf8(Common::Windows::GetWin32ErrorText(lastError)) + ")";
    }
    case TrustResult::ExplicitDistrust:
        return "signature is explicitly not trusted";
    case TrustResult::SubjectNotTrusted:
        return "signature is not trusted";
    case TrustResult::SecuritySettings:
        return "hash representing the subject/publisher wasn't explicitly trusted by the admin";
    case TrustResult::Expired:
        return "certificate expired";
    default:
        return "unknown error";
    }
}

void LogVerificationResult(const std::wstring& path, const boost::optional<std::wstring>& cataloguePath, std::uint32_t code)
{
    // Read before anything else, because the quoting, text conversion and logging below may make
    // calls that replace the thread's last error.
    const std::uint32_t lastError = Platform::GetLastError();
    LOG_INFO << "Verification of " << Common::Windows::QuotedForLog(path)
             << (cataloguePath ? " by catalog " + Common::Windows::QuotedForLog(*cataloguePath) : std::string(" by embedded certificate"))
             << ": " << VerificationResultText(code, lastError) << " (" << code << ")";
}

// Matches exact values only. The expired status 0x800B0101 passes six rows and matches the
// seventh, giving CERT_EXPIRED_ERROR; NoSignature has no row and gives UNKNOWN_ERROR.
CertificateError CertificateErrorFromChainStatus(std::uint32_t status)
{
    static constexpr std::pair<std::uint32_t, CertificateError> Table[] = {
        {0, CertificateError::CERT_VERIFICATION_SUCCESS},
        {TrustResult::Revoked, CertificateError::CRYPT_CERT_REVOKED},
        {TrustResult::NoRevocationCheck, CertificateError::CRYPT_NO_REVOCATION_CHECK_ERROR},
        {TrustResult::RevocationOffline, CertificateError::CRYPT_REVOCATION_OFFLINE_ERROR},
        {TrustResult::CertSignature, CertificateError::TRUST_CERT_SIGNATURE_ERROR},
        {TrustResult::BasicConstraints, CertificateError::TRUST_BASIC_CONSTRAINTS_ERROR},
        {TrustResult::Expired, CertificateError::CERT_EXPIRED_ERROR},
        {TrustResult::ValidityPeriodNesting, CertificateError::CERT_VALIDITYPERIODNESTING_ERROR},
        {TrustResult::Critical, CertificateError::CERT_CRITICAL_ERROR},
        {TrustResult::UntrustedRoot, CertificateError::CERT_UNTRUSTEDROOT_ERROR},
        {TrustResult::Chaining, CertificateError::CERT_CHAINING_ERROR},
        {TrustResult::UntrustedTestRoot, CertificateError::CERT_UNTRUSTEDTESTROOT_ERROR},
        {TrustResult::WrongUsage, CertificateError::CERT_WRONG_USAGE_ERROR},
        {TrustResult::InvalidPolicy, CertificateError::CERT_INVALID_POLICY_ERROR},
        {TrustResult::InvalidName, CertificateError::CERT_INVALID_NAME_ERROR},
    };
    // The first match wins, so a second row for the same status would never be reached.
    for (const auto& [code, error] : Table) {
        if (code == status) return error;
    }
    return CertificateError::UNKNOWN_ERROR;
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
