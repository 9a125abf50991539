#pragma once

// The certificates this machine trusts as roots, as DER bytes.
//
// Stand-in: Windows keeps them in the system certificate store "ROOT". Here they are the
// certificates of Debian's CA bundle (/etc/ssl/certs/ca-certificates.crt) followed by those of
// the PEM files in <machine root>/certificates/ROOT/ (in name order), where tests put a CA of
// their own. A file that is missing gives none; a PEM block that does not decode is skipped.
//
//   for (const auto& der : Morvane::Platform::TrustedRootCertificates()) { ... d2i_X509 ... }

#include <cstdint>
#include <filesystem>
#include <vector>

namespace Morvane::Platform {

using CertificateBytes = std::vector<std::uint8_t>;

// "/etc/ssl/certs/ca-certificates.crt".
const std::filesystem::path& SystemCaBundle();

// <machine root>/certificates/ROOT
std::filesystem::path RootStoreFolder();

// The system bundle's certificates, then the root store folder's.
std::vector<CertificateBytes> TrustedRootCertificates();

// The same from the bundle and folder given (either may be missing).
std::vector<CertificateBytes> TrustedRootCertificates(const std::filesystem::path& bundle,
                                                      const std::filesystem::path& folder);

}  // namespace Morvane::Platform
