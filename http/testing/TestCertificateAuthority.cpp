/*
 * Makes a small certificate hierarchy with OpenSSL: a root, two server certificates signed by it
 * and one signed by its own key, each written as PEM. The constructor does all of this in order,
 * since the root and its key must exist before they can sign. The root's private key is neither
 * written nor kept, so nothing more can be issued once the constructor returns.
 * InstallInMachineRoot copies the root's file, which must still be in the folder.
 */
#include "http/testing/TestCertificateAuthority.h"

#include "platform/certificates/TrustedRoots.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace Morvane::Testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Key MakeKey()
{
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) {
        throw std::runtime_error("EVP_EC_gen failed");
    }
    return key;
}

// For a self-signed certificate, issuer and certificate are the same object. The value is in
// OpenSSL's configuration syntax, such as "critical,CA:TRUE"; text that cannot be parsed ends in
// the exception.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) {
        throw std::runtime_error("X509V3_EXT_conf_nid failed for " + value);
    }
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for the subject's key, signed by the issuer's key; a CA when names is empty.
Certificate Issue(const std::string& commonName, const std::string& names, EVP_PKEY* subjectKey, X509* issuer,
                  EVP_PKEY* issuerKey, long serial)
{
    Certificate certificate(X509_new(), &X509_free);
    X509* raw = certificate.get();
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(raw, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(raw), serial);
    X509_gmtime_adj(X509_getm_notBefore(raw), -3600);
    X509_gmtime_adj(X509_getm_notAfter(raw), 24 * 3600);
    X509_set_pubkey(raw, subjectKey);
    X509_NAME* name = X509_get_subject_name(raw);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // Copies the name, so the CN must be in place by now; with no issuer, subject and issuer
    // become equal.
    X509_set_issuer_name(raw, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : raw;
    if (names.empty()) {
        AddExtension(raw, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(raw, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(raw, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(raw, signer, NID_subject_alt_name, names);
        AddExtension(raw, signer, NID_ext_key_usage, "serverAuth");
    }
    // "hash" is computed from the certificate's public key, so X509_set_pubkey has to come first.
    AddExtension(raw, signer, NID_subject_key_identifier, "hash");
    // Last, because the signature covers the fields and extensions set above.
    if (X509_sign(raw, issuerKey, EVP_sha256()) == 0) {
        throw std::runtime_error("X509_sign failed");
    }
    return certificate;
}

void WritePem(const std::filesystem::path& file, X509* certificate, EVP_PKEY* key)
{
    std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "w"), &std::fclose);
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
    // Callers pass either a certificate or a key and null for the other.
    const bool written = certificate != nullptr ? PEM_write_X509(out.get(), certificate) == 1
                                                : PEM_write_PrivateKey(out.get(), key, nullptr, nullptr, 0,
                                                                       nullptr, nullptr) == 1;
    if (!written) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

CertificateFiles WritePair(const std::filesystem::path& folder, const std::string& stem, X509* certificate,
                           EVP_PKEY* key)
{
    CertificateFiles files{folder / (stem + ".pem"), folder / (stem + "-key.pem")};
    WritePem(files.certificate, certificate, nullptr);
    WritePem(files.key, nullptr, key);
    return files;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::filesystem::path& folder)
{
    const Key caKey = MakeKey();
    const Certificate ca = Issue("Test Root CA", "", caKey.get(), nullptr, caKey.get(), 1);
    caFile_ = folder / "test-ca.pem";
    WritePem(caFile_, ca.get(), nullptr);

    const Key localKey = MakeKey();
    const std::string loopbackNames = "DNS:localhost,IP:127.0.0.1";
    // The temporary certificate lives until the end of the full expression, by which time
    // WritePair has written it.
    localhost_ = WritePair(folder, "localhost",
                           Issue("localhost", loopbackNames, localKey.get(), ca.get(), caKey.get(), 2).get(),
                           localKey.get());
    const Key otherKey = MakeKey();
    otherName_ = WritePair(folder, "other",
                           Issue("other.invalid", "DNS:other.invalid", otherKey.get(), ca.get(), caKey.get(), 3).get(),
                           otherKey.get());
    const Key selfKey = MakeKey();
    // With no issuer and its own key as signer, the names fit localhost but no chain leads to the
    // root.
    selfSigned_ = WritePair(folder, "self-signed",
                            Issue("localhost", loopbackNames, selfKey.get(), nullptr, selfKey.get(), 4).get(),
                            selfKey.get());
}

void TestCertificateAuthority::InstallInMachineRoot() const
{
    const auto folder = Platform::RootStoreFolder();
    std::filesystem::create_directories(folder);
    // Overwriting lets the call be repeated, and lets a newer root replace one installed before.
    std::filesystem::copy_file(caFile_, folder / "test-ca.pem", std::filesystem::copy_options::overwrite_existing);
}

}  // namespace Morvane::Testing
