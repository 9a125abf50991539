/*
 * Checks the exact log line written for a signature verification result, and the certificate error
 * chosen for a chain status. Each test walks a table of inputs and expected answers through one
 * function. The log test has a second input besides its arguments: the last error, which must be
 * set before the call because the text for a missing signature depends on it.
 */
#include "protection/signatures/VerificationResult.h"

#include "common/testing/LogCapture.h"
#include "platform/errors/Win32Error.h"
#include "platform/trust/TrustTable.h"

#include <gtest/gtest.h>

using namespace Morvane::Dravik::Tervalis::Protection::Windows;
using Morvane::Dravik::Tervalis::Protection::Cfg::CertificateError;
namespace TrustResult = Morvane::Platform::Trust::TrustResult;

TEST(LogVerificationResult, TheTextsOfTheResults)
{
    // Result and last error are both 2148204800 (0x800B0100) in the row that uses this text, so
    // the number appears twice in its line: inside this text and again at the end.
    const std::string noSignatureText = "No signature was present in the subject. (Win32 error code = 2148204800)";
    struct Case {
        std::uint32_t code;
        // Changes the text only where the code is NoSignature; the rows for other results leave it
        // at 0.
        std::uint32_t lastError;
        bool catalogue;
        std::string line;
    };
    // The last error splits NoSignature in two: NoSignature, SubjectFormUnknown and
    // ProviderUnknown read as "no signature", while 5 reads as "unknown error trying to verify the
    // signature". BadDigest has no text of its own and gets the general one. In the catalog rows
    // the single ampersand of the path passed in is expected doubled.
    const Case cases[] = {
        {0, 0, false, "Verification of \"C:\\app.exe\" by embedded certificate: success (0)"},
        {0, 0, true, "Verification of \"C:\\app.exe\" by catalog \"C:\\cat&&dog.cat\": success (0)"},
        {TrustResult::NoSignature, TrustResult::NoSignature, false,
         "Verification of \"C:\\app.exe\" by embedded certificate: no signature (" + noSignatureText + ") (2148204800)"},
        {TrustResult::NoSignature, TrustResult::SubjectFormUnknown, false,
         "Verification of \"C:\\app.exe\" by embedded certificate: no signature (The form specified for the subject is not "
         "one supported or known by the specified trust provider. (Win32 error code = 2148204547)) (2148204800)"},
        {TrustResult::NoSignature, TrustResult::ProviderUnknown, false,
         "Verification of \"C:\\app.exe\" by embedded certificate: no signature (Unknown trust provider. (Win32 error code = "
         "2148204545)) (2148204800)"},
        {TrustResult::NoSignature, 5, false,
         "Verification of \"C:\\app.exe\" by embedded certificate: unknown error trying to verify the signature (Access is "
         "denied. (Win32 error code = 5)) (2148204800)"},
        {TrustResult::ExplicitDistrust, 0, false,
         "Verification of \"C:\\app.exe\" by embedded certificate: signature is explicitly not trusted (2148204817)"},
        {TrustResult::SubjectNotTrusted, 0, false,
         "Verification of \"C:\\app.exe\" by embedded certificate: signature is not trusted (2148204548)"},
        {TrustResult::SecuritySettings, 0, true,
         "Verification of \"C:\\app.exe\" by catalog \"C:\\cat&&dog.cat\": hash representing the subject/publisher wasn't "
         "explicitly trusted by the admin (2148081702)"},
        {TrustResult::Expired, 0, false, "Verification of \"C:\\app.exe\" by embedded certificate: certificate expired (2148204801)"},
        {TrustResult::BadDigest, 0, false, "Verification of \"C:\\app.exe\" by embedded certificate: unknown error (2148098064)"},
    };
    for (const Case& c : cases) {
        // A new capture for each row keeps the lines of earlier rows out of the comparison.
        Morvane::Testing::ScopedLogCapture capture;
        Morvane::Platform::SetLastError(c.lastError);
        LogVerificationResult(L"C:\\app.exe", c.catalogue ? boost::optional<std::wstring>(L"C:\\cat&dog.cat") : boost::none, c.code);
        // Comparing the whole list also fails a row that logs nothing or logs a second message.
        EXPECT_EQ(capture.Messages(), std::vector<std::string>{c.line});
    }
}

TEST(CertificateErrorFromChainStatus, EveryChainStatusHasItsError)
{
    // The last two rows show the fallback: a status without an error of its own, here 0x800B0100
    // and 1, becomes UNKNOWN_ERROR.
    const std::pair<std::uint32_t, CertificateError> cases[] = {
        {0, CertificateError::CERT_VERIFICATION_SUCCESS},
        {0x80092010, CertificateError::CRYPT_CERT_REVOKED},
        {0x80092012, CertificateError::CRYPT_NO_REVOCATION_CHECK_ERROR},
        {0x80092013, CertificateError::CRYPT_REVOCATION_OFFLINE_ERROR},
        {0x80096004, CertificateError::TRUST_CERT_SIGNATURE_ERROR},
        {0x80096019, CertificateError::TRUST_BASIC_CONSTRAINTS_ERROR},
        {0x800B0101, CertificateError::CERT_EXPIRED_ERROR},
        {0x800B0102, CertificateError::CERT_VALIDITYPERIODNESTING_ERROR},
        {0x800B0105, CertificateError::CERT_CRITICAL_ERROR},
        {0x800B0109, CertificateError::CERT_UNTRUSTEDROOT_ERROR},
        {0x800B010A, CertificateError::CERT_CHAINING_ERROR},
        {0x800B010D, CertificateError::CERT_UNTRUSTEDTESTROOT_ERROR},
        {0x800B0110, CertificateError::CERT_WRONG_USAGE_ERROR},
        {0x800B0113, CertificateError::CERT_INVALID_POLICY_ERROR},
        {0x800B0114, CertificateError::CERT_INVALID_NAME_ERROR},
        {0x800B0100, CertificateError::UNKNOWN_ERROR},
        {1, CertificateError::UNKNOWN_ERROR},
    };
    for (const auto& [status, error] : cases) {
        EXPECT_EQ(CertificateErrorFromChainStatus(status), error) << std::hex << status;
    }
}
