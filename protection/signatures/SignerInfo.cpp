/*
 * Takes the signer certificate from the platform's trust answer for the file and, if that is
 * empty, for the catalogue the extractor names. One helper serves both reads, and a negative
 * descriptor makes it open the path itself. The bytes are checked to be a certificate only at the
 * end, whichever source gave them.
 */
#include "protection/signatures/SignerInfo.h"

#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/SharedOpen.h"
#include "platform/trust/Certificate.h"
#include "platform/trust/TrustTable.h"

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

namespace Trust = Platform::Trust;

// The signer certificate that the file's signature carries, verified or not; empty for none.
CertificateBytes SignatureCertificate(const std::wstring& path, int fd)
{
    if (fd >= 0) {
        return Trust::QueryOpenFileTrust(fd).signerCertificate;
    }
    // A file that cannot be opened gives the same empty bytes as an unsigned one, so the caller
    // goes on to the catalogue in both cases.
    const Platform::FileDescriptor opened = Platform::Fs::OpenForReading(path, Platform::Fs::FileShare::Read);
    return opened.Valid() ? Trust::QueryOpenFileTrust(opened.Get()).signerCertificate : CertificateBytes{};
}

}  // namespace

boost::optional<CertificateBytes> GetSignerInfo(const std::wstring& path, const std::shared_ptr<FileHandleInterface>& handle,
                                                CatalogueInfoExtractorInterface& extractor)
{
    std::wstring signedPath = path;
    CertificateBytes certificate = SignatureCertificate(path, handle ? handle->Descriptor() : -1);
    if (certificate.empty()) {
        const CatalogueInfo catalogue = extractor.ExtractCatalogueInfo(path, handle);
        if (catalogue.CataloguePath.empty() || catalogue.FileHash.empty()) {
            return boost::none;
        }
        signedPath = catalogue.CataloguePath;
        // The handle belongs to the file, not to its catalogue, so -1 makes the helper open the
        // catalogue's path.
        certificate = SignatureCertificate(signedPath, -1);
        if (certificate.empty()) {
            return boost::none;
        }
    }
    // Only empty bytes lead to the catalogue; embedded bytes that fail here end the search.
    if (!Trust::IsCertificate(certificate)) {
        LOG_INFO << "Couldn't get certificate context for " << Common::Windows::QuotedForLog(signedPath) << ": "
                 << Common::Windows::GetWin32ErrorText(Trust::CertificateResult::NotFound);
        return boost::none;
    }
    return certificate;
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
