#pragma once

// Signature trust of files: the table that stands in for the trust provider, the catalogues and
// the signer certificates. It lives in the registry layer and is keyed by the SHA-256 of a file's
// content, so a file changed after its entry was written no longer matches it.
//
//   TrustEntry entry;
//   entry.providerResult = 0;                              // verifies
//   entry.signerCertificate = derBytes;                    // the signer's certificate (DER)
//   WriteFileEntry("/usr/bin/tail", entry);                // tests and operators
//   TrustEntry found = QueryFileTrust("/usr/bin/tail");    // what the provider answers
//
// Layout under HKEY_LOCAL_MACHINE\SOFTWARE\Morvane\Platform\Trust (also for `reg add`):
//   Files\<SHA-256 of the content, 64 upper-case hex digits>
//       "ProviderResult"     REG_DWORD   0, or a TRUST_E_, CERT_E_ or CRYPT_E_ code by its number
//       "SignerCertificate"  REG_BINARY  the signer's certificate (DER), absent when there is none
//       "ChainPolicyError"   REG_DWORD   that certificate's chain-policy error, 0 when it chains
//   Catalogues\SHA256\<SHA-256 of a member>   "Catalogue" REG_SZ: the catalogue's path
//   Catalogues\SHA1\<SHA-1 of a member>       the same for the default (SHA-1) pass
// A catalogue's own file entry answers for its members. No entry: unsigned (TRUST_E_NOSIGNATURE),
// no certificate, no catalogue.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Trust {

inline constexpr std::wstring_view TrustTableKey = L"SOFTWARE\\Morvane\\Platform\\Trust";

// Provider results whose numbers are part of the behaviour.
namespace TrustResult {
inline constexpr std::uint32_t Verified = 0;
inline constexpr std::uint32_t ProviderUnknown = 0x800B0001;     // TRUST_E_PROVIDER_UNKNOWN
inline constexpr std::uint32_t SubjectFormUnknown = 0x800B0003;  // TRUST_E_SUBJECT_FORM_UNKNOWN
inline constexpr std::uint32_t SubjectNotTrusted = 0x800B0004;   // TRUST_E_SUBJECT_NOT_TRUSTED
inline constexpr std::uint32_t NoSignature = 0x800B0100;         // TRUST_E_NOSIGNATURE
inline constexpr std::uint32_t Expired = 0x800B0101;             // CERT_E_EXPIRED
inline constexpr std::uint32_t ValidityPeriodNesting = 0x800B0102;  // CERT_E_VALIDITYPERIODNESTING
inline constexpr std::uint32_t Critical = 0x800B0105;            // CERT_E_CRITICAL
inline constexpr std::uint32_t UntrustedRoot = 0x800B0109;       // CERT_E_UNTRUSTEDROOT
inline constexpr std::uint32_t Chaining = 0x800B010A;            // CERT_E_CHAINING
inline constexpr std::uint32_t UntrustedTestRoot = 0x800B010D;   // CERT_E_UNTRUSTEDTESTROOT
inline constexpr std::uint32_t WrongUsage = 0x800B0110;          // CERT_E_WRONG_USAGE
inline constexpr std::uint32_t ExplicitDistrust = 0x800B0111;    // TRUST_E_EXPLICIT_DISTRUST
inline constexpr std::uint32_t InvalidPolicy = 0x800B0113;       // CERT_E_INVALID_POLICY
inline constexpr std::uint32_t InvalidName = 0x800B0114;         // CERT_E_INVALID_NAME
inline constexpr std::uint32_t CertSignature = 0x80096004;       // TRUST_E_CERT_SIGNATURE
inline constexpr std::uint32_t TimeStamp = 0x80096005;           // TRUST_E_TIME_STAMP
inline constexpr std::uint32_t BadDigest = 0x80096010;           // TRUST_E_BAD_DIGEST
inline constexpr std::uint32_t BasicConstraints = 0x80096019;    // TRUST_E_BASIC_CONSTRAINTS
inline constexpr std::uint32_t FileError = 0x80092003;           // CRYPT_E_FILE_ERROR
inline constexpr std::uint32_t Revoked = 0x80092010;             // CRYPT_E_REVOKED
inline constexpr std::uint32_t NoRevocationCheck = 0x80092012;   // CRYPT_E_NO_REVOCATION_CHECK
inline constexpr std::uint32_t RevocationOffline = 0x80092013;   // CRYPT_E_REVOCATION_OFFLINE
inline constexpr std::uint32_t SecuritySettings = 0x80092026;    // CRYPT_E_SECURITY_SETTINGS
}  // namespace TrustResult

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

struct TrustEntry {
    std::uint32_t providerResult = TrustResult::NoSignature;
    std::vector<std::uint8_t> signerCertificate;  // DER; empty when the file carries none
    std::uint32_t chainPolicyError = 0;

    bool operator==(const TrustEntry&) const = default;
};

// The catalogue passes: the second-generation one by SHA-256, the default one by SHA-1.
enum class CataloguePass { Sha256, Sha1 };

// Digests of a file's present content; nothing, with the last error set, when it cannot be read.
std::optional<Sha256Digest> HashFileSha256(const std::filesystem::path& file);
std::optional<Sha1Digest> HashFileSha1(const std::filesystem::path& file);
// The same over an open file descriptor, read from offset 0 whatever its position.
std::optional<Sha256Digest> HashOpenFileSha256(int fd);
std::optional<Sha1Digest> HashOpenFileSha1(int fd);

// Upper-case hexadecimal, as the table's key names use it.
std::wstring DigestText(std::span<const std::uint8_t> digest);

// The entry written for the content digest, or nothing.
std::optional<TrustEntry> FindEntry(const Sha256Digest& digest);

// What the provider answers for the file's present content: its entry, or the unsigned entry.
// The last error is set to the result when it is TRUST_E_NOSIGNATURE. A file that cannot be read
// gives its Win32 error as an HRESULT (0x80070000 | error) and no certificate.
TrustEntry QueryFileTrust(const std::filesystem::path& file);
// The same for the content of an open file, so that every step of a check reads one file.
TrustEntry QueryOpenFileTrust(int fd);

// The catalogue that lists a member by its digest in the pass, or nothing.
std::optional<std::wstring> FindCatalogue(std::span<const std::uint8_t> memberDigest, CataloguePass pass);

// Writing the table (tests and operators). 0 or the registry's Win32 error.
std::uint32_t WriteEntry(const Sha256Digest& digest, const TrustEntry& entry);
// Writes the entry for the file's present content; the file's read error when it cannot be read.
std::uint32_t WriteFileEntry(const std::filesystem::path& file, const TrustEntry& entry);
std::uint32_t RemoveEntry(const Sha256Digest& digest);
std::uint32_t WriteCatalogueMember(std::span<const std::uint8_t> memberDigest, CataloguePass pass,
                                   std::wstring_view cataloguePath);

}  // namespace Morvane::Platform::Trust
