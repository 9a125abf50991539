#pragma once

// The certificate of the signer of a file: from its embedded signature, or, when it has none,
// from the security catalogue that lists it.
//
//   boost::optional<SignerCertificate> signer = GetSignerInfo(path, handle, extractor);
//   if (signer && signer->Verified) ...   // the signature holds over the file's present content
//
// A file with an embedded signature never consults the catalogue. Nothing for an unsigned file
// outside every catalogue, without a message of its own; certificate bytes that are no
// certificate log at info "Couldn't get certificate context for " + the quoted path (the
// catalogue's, when it came from there) + ": " + error text, and give nothing.
//
// The certificate is found whether or not the signature verifies: signer facts are shown also
// for a tampered file. Verified says whether they may be believed: the signature (the
// catalogue's own, for a member found by its present content) verifies, with at most an expired
// certificate or an error of its chain (untrusted root, revocation, usage, ...). A digest that
// does not match, a missing or distrusted signature, or an unreadable file is not verified.
//
// Stand-in: signatures, their results and the chain-policy status of their certificates are the
// entries of the platform's trust table (platform/trust/TrustTable.h); building and checking a
// chain is reading ChainPolicyError. Header-only, so that the file information provider uses it
// through tervalis_protection_interface. No state; any thread.

#include "contracts/protection/files/FileHandleInterface.h"
#include "contracts/protection/signatures/CatalogueInfoExtractorInterface.h"

#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/fs/SharedOpen.h"
#include "platform/trust/Certificate.h"
#include "platform/trust/TrustTable.h"

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

// An X.509 certificate in DER.
using CertificateBytes = std::vector<std::uint8_t>;

struct SignerCertificate {
    CertificateBytes Certificate;
    std::wstring SignedPath;               // the file, or the catalogue whose signature names the signer
    std::uint32_t ProviderResult = 0;      // the trust provider's result for that signature
    std::uint32_t ChainPolicyError = 0;    // the base chain policy's status of the certificate; 0 chains
    bool Verified = false;                 // the signature holds over the file's present content
};

// Whether a provider result says that the signature itself verified over the content: success,
// an expired certificate, or an error of the certificate's chain.
inline bool SignatureVerifiesContent(std::uint32_t result) noexcept
{
    namespace R = Platform::Trust::TrustResult;
    constexpr std::uint32_t CertRevoked = 0x800B010C;             // CERT_E_REVOKED
    constexpr std::uint32_t CertRevocationFailure = 0x800B010E;   // CERT_E_REVOCATION_FAILURE
    constexpr std::uint32_t CertUntrustedCa = 0x800B0112;         // CERT_E_UNTRUSTEDCA
    for (const std::uint32_t accepted :
         {R::Verified, R::Expired, R::ValidityPeriodNesting, R::Critical, R::UntrustedRoot, R::Chaining, R::UntrustedTestRoot,
          R::WrongUsage, R::InvalidPolicy, R::InvalidName, R::CertSignature, R::BasicConstraints, R::Revoked,
          R::NoRevocationCheck, R::RevocationOffline, CertRevoked, CertRevocationFailure, CertUntrustedCa}) {
        if (result == accepted) return true;
    }
    return false;
}

namespace Detail {

// The signature entry of the file read through fd, or of the path opened now.
inline Platform::Trust::TrustEntry SignatureEntry(const std::wstring& path, int fd)
{
    if (fd >= 0) {
        return Platform::Trust::QueryOpenFileTrust(fd);
    }
    const Platform::FileDescriptor opened = Platform::Fs::OpenForReading(path, Platform::Fs::FileShare::Read);
    return opened.Valid() ? Platform::Trust::QueryOpenFileTrust(opened.Get()) : Platform::Trust::TrustEntry{};
}

}  // namespace Detail

// The handle, when valid, is the one the file is read through; else the path is opened.
inline boost::optional<SignerCertificate> GetSignerInfo(const std::wstring& path,
                                                        const std::shared_ptr<FileHandleInterface>& handle,
                                                        CatalogueInfoExtractorInterface& extractor)
{
    SignerCertificate signer;
    signer.SignedPath = path;
    Platform::Trust::TrustEntry entry = Detail::SignatureEntry(path, handle ? handle->Descriptor() : -1);
    if (entry.signerCertificate.empty()) {
        const CatalogueInfo catalogue = extractor.ExtractCatalogueInfo(path, handle);
        if (catalogue.CataloguePath.empty() || catalogue.FileHash.empty()) {
            return boost::none;
        }
        signer.SignedPath = catalogue.CataloguePath;
        entry = Detail::SignatureEntry(signer.SignedPath, -1);
        if (entry.signerCertificate.empty()) {
            return boost::none;
        }
    }
    if (!Platform::Trust::IsCertificate(entry.signerCertificate)) {
        LOG_INFO << "Couldn't get certificate context for " << Common::Windows::QuotedForLog(signer.SignedPath) << ": "
                 << Common::Windows::GetWin32ErrorText(Platform::Trust::CertificateResult::NotFound);
        return boost::none;
    }
    signer.Certificate = std::move(entry.signerCertificate);
    signer.ProviderResult = entry.providerResult;
    signer.ChainPolicyError = entry.chainPolicyError;
    signer.Verified = SignatureVerifiesContent(entry.providerResult);
    return signer;
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
