/*
 * Reads DER certificates through OpenSSL: it tells whether bytes are exactly one certificate,
 * gives their SHA-1 and picks a name to show for the subject or issuer. The calls share no state
 * of their own, and each name or validity call parses the bytes afresh. The thumbprint hashes
 * without parsing, so it also yields a digest for bytes that are no certificate.
 */
#include "platform/trust/Certificate.h"

#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

namespace Morvane::Platform::Trust {

namespace {

using X509Holder = std::unique_ptr<X509, decltype(&X509_free)>;

std::optional<std::string> EntryText(const X509_NAME_ENTRY* entry)
{
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0) {
        return std::nullopt;
    }
    // The buffer belongs to the caller after a successful conversion, so it is copied by length
    // and then released with OPENSSL_free.
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

}  // namespace

bool IsCertificate(std::span<const std::uint8_t> der)
{
    const unsigned char* cursor = der.data();
    const X509Holder certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), &X509_free);
    // d2i_X509 moves the cursor past what it consumed, so trailing bytes leave it short of the
    // end.
    return certificate != nullptr && cursor == der.data() + der.size();
}

Sha1Digest CertificateThumbprint(std::span<const std::uint8_t> der)
{
    Sha1Digest digest{};
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha1(), nullptr);
    return digest;
}

std::optional<std::wstring> SimpleDisplayName(std::span<const std::uint8_t> der, CertificateName which)
{
    const unsigned char* cursor = der.data();
    const X509Holder certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), &X509_free);
    if (!certificate) {
        SetLastError(CertificateResult::Asn1BadTag);
        return std::nullopt;
    }
    const X509_NAME* name =
        which == CertificateName::Subject ? X509_get_subject_name(certificate.get()) : X509_get_issuer_name(certificate.get());
    // This order decides, not the order within the certificate; an entry whose text cannot be
    // converted passes the choice to the next kind.
    for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        const int index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index >= 0) {
            if (auto text = EntryText(X509_NAME_get_entry(name, index))) return Text::Utf8ToWide(*text);
        }
    }
    if (X509_NAME_entry_count(name) > 0) {
        if (auto text = EntryText(X509_NAME_get_entry(name, 0))) return Text::Utf8ToWide(*text);
    }
    SetLastError(CertificateResult::NotFound);
    return std::nullopt;
}

}  // namespace Morvane::Platform::Trust
