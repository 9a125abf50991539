#pragma once

// The words for a trust provider's result, and the certificate error of a chain-policy status:
//
//   LogVerificationResult(L"C:\\app.exe", boost::none, 0);
//       // Verification of "C:\app.exe" by embedded certificate: success (0)
//   LogVerificationResult(L"C:\\a.ps1", std::wstring(L"C:\\x.cat"), 0x800B0101);
//       // Verification of "C:\a.ps1" by catalog "C:\x.cat": certificate expired (2148204801)
//   CertificateErrorFromChainStatus(0x800B0109) == CertificateError::CERT_UNTRUSTEDROOT_ERROR
//
// For TRUST_E_NOSIGNATURE the text depends on the thread's last error, which the provider set.

#include "config/settings/SelfDefense.h"

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

// "success", "no signature (<error text>)", "certificate expired", ... "unknown error".
std::string VerificationResultText(std::uint32_t code, std::uint32_t lastError);

// Logs at info the line above, reading the thread's last error.
void LogVerificationResult(const std::wstring& path, const boost::optional<std::wstring>& cataloguePath, std::uint32_t code);

Cfg::CertificateError CertificateErrorFromChainStatus(std::uint32_t status);

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
