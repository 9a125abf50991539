/*
 * Builds an X.509 certificate in memory around a fresh P-256 key and returns its DER bytes; the
 * key is freed on return. A step that is checked and fails throws.
 */
#include "common/testing/TestCertificate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace Morvane::Testing {

namespace {

// Each part is appended as an element of its own, in the order given. The length of -1 makes
// OpenSSL measure the text up to its first zero byte.
void AddParts(X509_NAME* name, const CertificateNameParts& parts)
{
    for (const auto& [field, text] : parts) {
        if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(text.c_str()), -1, -1, 0) != 1) {
            throw std::runtime_error("bad certificate name part " + field);
        }
    }
}

}  // namespace

std::vector<std::uint8_t> MakeCertificate(const CertificateNameParts& subject, const CertificateNameParts& issuer)
{
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    if (!key || !certificate) throw std::runtime_error("OpenSSL could not make a certificate");
    // Versions count from zero, so 2 means X.509 v3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 0x2026);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
    AddParts(X509_get_subject_name(certificate.get()), subject);
    AddParts(X509_get_issuer_name(certificate.get()), issuer);
    X509_set_pubkey(certificate.get(), key.get());
    // Signed with the certificate's own key even when the issuer has another name, so the
    // signature does not chain to that issuer.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
    // The first call only measures. The second moves the pointer it is given past the written
    // bytes, hence the separate cursor.
    const int length = i2d_X509(certificate.get(), nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    i2d_X509(certificate.get(), &cursor);
    return der;
}

}  // namespace Morvane::Testing
