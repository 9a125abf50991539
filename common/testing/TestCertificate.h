#pragma once

// Test helper: X.509 certificates in DER with chosen names, signed by a throw-away key, for the
// signer entries of the platform's trust table.
//
//   std::vector<std::uint8_t> der = MakeCertificate({{"CN", "Test Signer"}, {"O", "Morvane"}},
//                                                   {{"CN", "Test CA"}});

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Testing {

// Name parts in order: short name ("CN", "OU", "O", "C", "emailAddress", ...) and UTF-8 text.
using CertificateNameParts = std::vector<std::pair<std::string, std::string>>;

std::vector<std::uint8_t> MakeCertificate(const CertificateNameParts& subject, const CertificateNameParts& issuer);

}  // namespace Morvane::Testing
