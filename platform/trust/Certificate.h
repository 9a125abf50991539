#pragma once

// Facts of an X.509 certificate in DER: its thumbprint and the simple display names of its
// subject and issuer.
//
//   Sha1Digest thumbprint = CertificateThumbprint(der);                    // SHA-1 of the DER
//   std::optional<std::wstring> issuee = SimpleDisplayName(der, CertificateName::Subject);
//   std::optional<std::wstring> issuer = SimpleDisplayName(der, CertificateName::Issuer);
//
// Stand-in: Windows names a certificate for display by the first of its common name,
// organisational unit, organisation and e-mail address, else by the first part of the name;
// this does the same from OpenSSL's reading of the name. Nothing, with the last error set, for
// bytes that are no certificate (CRYPT_E_ASN1_BADTAG) or a name with no part (CRYPT_E_NOT_FOUND).

#include "platform/trust/TrustTable.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Morvane::Platform::Trust {

namespace CertificateResult {
inline constexpr std::uint32_t Asn1BadTag = 0x8009310B;  // CRYPT_E_ASN1_BADTAG
inline constexpr std::uint32_t NotFound = 0x80092004;    // CRYPT_E_NOT_FOUND
}  // namespace CertificateResult

enum class CertificateName { Subject, Issuer };

// True when the bytes are one certificate in DER, nothing after it.
bool IsCertificate(std::span<const std::uint8_t> der);
Sha1Digest CertificateThumbprint(std::span<const std::uint8_t> der);
std::optional<std::wstring> SimpleDisplayName(std::span<const std::uint8_t> der, CertificateName which);

}  // namespace Morvane::Platform::Trust
