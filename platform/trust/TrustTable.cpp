/*
 * Hashes file content and keeps trust records in the registry under key names built from that
 * hash. A query hashes the file, opens the key for the digest and turns what it finds into a
 * TrustEntry; the writers build their paths with the same helpers, which is what makes the two
 * sides meet. Catalogue membership sits in separate branches for each digest algorithm. Hashing
 * failures travel through the last error, which is read straight after the failed call.
 */
#include "platform/trust/TrustTable.h"

#include "platform/errors/Win32Error.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"

#include "platform/fs/FileDescriptor.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace Morvane::Platform::Trust {

namespace {

using namespace Morvane::Platform::Registry;

constexpr std::wstring_view kProviderResult = L"ProviderResult";
constexpr std::wstring_view kSignerCertificate = L"SignerCertificate";
constexpr std::wstring_view kChainPolicyError = L"ChainPolicyError";
constexpr std::wstring_view kCatalogue = L"Catalogue";

std::wstring EntryKeyPath(const Sha256Digest& digest)
{
    return std::wstring(TrustTableKey) + L"\\Files\\" + DigestText(digest);
}

// The pass alone picks the branch, and the digest's length is not checked against it. A member is
// found again only with the same pass and digest it was written with.
std::wstring CatalogueKeyPath(std::span<const std::uint8_t> digest, CataloguePass pass)
{
    return std::wstring(TrustTableKey) + (pass == CataloguePass::Sha256 ? L"\\Catalogues\\SHA256\\" : L"\\Catalogues\\SHA1\\") +
           DigestText(digest);
}

// The digest of the content of an open file, read from its start, by the named algorithm; false
// with the last error set.
bool HashOpenFile(int fd, const EVP_MD* algorithm, std::span<std::uint8_t> digest)
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) {
        SetLastError(Error::NotEnoughMemory);
        return false;
    }
    std::array<char, 65536> buffer{};
    for (off_t offset = 0;;) {
        // Reading at an explicit offset leaves the descriptor's own position untouched, so the
        // same descriptor can be hashed repeatedly, or by both algorithms, without seeking.
        const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), offset);
        // An interrupted read has delivered nothing, so it is repeated at the same offset.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        if (count == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
        offset += count;
    }
    unsigned int length = 0;
    // The digest is written before its length is compared, so the span must already have room for
    // the algorithm's whole output: 32 bytes for SHA-256, 20 for SHA-1.
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    return length == digest.size();
}

bool HashFile(const std::filesystem::path& file, const EVP_MD* algorithm, std::span<std::uint8_t> digest)
{
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return HashOpenFile(fd.Get(), algorithm, digest);
}

// Shared end of both trust queries. An empty digest means hashing has just failed, so the last
// error must still be the one hashing left; do not put other calls between the two.
TrustEntry EntryForDigest(const std::optional<Sha256Digest>& digest)
{
    TrustEntry entry;
    if (!digest) {
        // Builds an HRESULT from the low 16 bits of the error: access denied, 5, becomes
        // 0x80070005. The certificate stays empty and the table is not consulted.
        entry.providerResult = 0x80070000u | (GetLastError() & 0xFFFFu);
        return entry;
    }
    if (std::optional<TrustEntry> found = FindEntry(*digest)) {
        entry = std::move(*found);
    }
    // True both for content with no entry, since a fresh TrustEntry starts as NoSignature, and for
    // an entry stored with that result. For other results nothing is set here.
    if (entry.providerResult == TrustResult::NoSignature) {
        SetLastError(TrustResult::NoSignature);
    }
    return entry;
}

}  // namespace

std::optional<Sha256Digest> HashFileSha256(const std::filesystem::path& file)
{
    Sha256Digest digest{};
    if (!HashFile(file, EVP_sha256(), digest)) {
        return std::nullopt;
    }
    return digest;
}

std::optional<Sha1Digest> HashFileSha1(const std::filesystem::path& file)
{
    Sha1Digest digest{};
    if (!HashFile(file, EVP_sha1(), digest)) {
        return std::nullopt;
    }
    return digest;
}

std::optional<Sha256Digest> HashOpenFileSha256(int fd)
{
    Sha256Digest digest{};
    if (!HashOpenFile(fd, EVP_sha256(), digest)) {
        return std::nullopt;
    }
    return digest;
}

std::optional<Sha1Digest> HashOpenFileSha1(int fd)
{
    Sha1Digest digest{};
    if (!HashOpenFile(fd, EVP_sha1(), digest)) {
        return std::nullopt;
    }
    return digest;
}

std::wstring DigestText(std::span<const std::uint8_t> digest)
{
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring text;
    text.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        // The high half goes first and each byte gives two digits, so 0x0A becomes "0A" and a
        // SHA-256 digest is always 64 characters.
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    return text;
}

std::optional<TrustEntry> FindEntry(const Sha256Digest& digest)
{
    Key key;
    if (OpenKey(LocalMachine(), EntryKeyPath(digest), Access::Read, key) != Error::Success) {
        return std::nullopt;
    }
    TrustEntry entry;
    // When no result can be read from the key, the entry counts as unsigned. A fallback of 0 would
    // mean verified.
    entry.providerResult = GetDword(key, kProviderResult).value_or(TrustResult::NoSignature);
    entry.chainPolicyError = GetDword(key, kChainPolicyError).value_or(0);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> certificate;
    // A value of another registry type is ignored, which leaves the certificate empty, just as
    // when the value is absent.
    if (QueryValue(key, kSignerCertificate, type, certificate) == Error::Success && type == ValueType::Binary) {
        entry.signerCertificate = std::move(certificate);
    }
    return entry;
}

TrustEntry QueryFileTrust(const std::filesystem::path& file)
{
    return EntryForDigest(HashFileSha256(file));
}

TrustEntry QueryOpenFileTrust(int fd)
{
    return EntryForDigest(HashOpenFileSha256(fd));
}

std::optional<std::wstring> FindCatalogue(std::span<const std::uint8_t> memberDigest, CataloguePass pass)
{
    return GetString(LocalMachine(), CatalogueKeyPath(memberDigest, pass), kCatalogue);
}

std::uint32_t WriteEntry(const Sha256Digest& digest, const TrustEntry& entry)
{
    Key key;
    std::uint32_t status = CreateKey(LocalMachine(), EntryKeyPath(digest), Access::AllAccess, key);
    if (status != Error::Success) {
        return status;
    }
    // Each later write runs only if the one before succeeded, so the status returned is that of
    // the first failure.
    status = SetValue(key, kProviderResult, ValueType::Dword, DwordImage(entry.providerResult));
    if (status == Error::Success) {
        status = SetValue(key, kChainPolicyError, ValueType::Dword, DwordImage(entry.chainPolicyError));
    }
    if (status == Error::Success) {
        // An empty certificate deletes the value, so rewriting an entry does not leave the
        // previous signer behind. If there was no such value, the deletion reports file not found,
        // which is already the wanted state and counts as success.
        status = entry.signerCertificate.empty()
                     ? DeleteValue(key, kSignerCertificate)
                     : SetValue(key, kSignerCertificate, ValueType::Binary, entry.signerCertificate);
        if (status == Error::FileNotFound) {
            status = Error::Success;
        }
    }
    return status;
}

std::uint32_t WriteFileEntry(const std::filesystem::path& file, const TrustEntry& entry)
{
    const std::optional<Sha256Digest> digest = HashFileSha256(file);
    // The last error is still the one from hashing here, because nothing runs between the failed
    // call and this read.
    return digest ? WriteEntry(*digest, entry) : GetLastError();
}

std::uint32_t RemoveEntry(const Sha256Digest& digest)
{
    return DeleteTree(LocalMachine(), EntryKeyPath(digest));
}

std::uint32_t WriteCatalogueMember(std::span<const std::uint8_t> memberDigest, CataloguePass pass,
                                   std::wstring_view cataloguePath)
{
    return PutString(LocalMachine(), CatalogueKeyPath(memberDigest, pass), kCatalogue, cataloguePath);
}

}  // namespace Morvane::Platform::Trust
