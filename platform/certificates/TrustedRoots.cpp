/*
 * Gathers root certificates as DER bytes, first from a PEM bundle and then from the PEM files of a
 * folder. AppendCertificates reads each source into the same list, which keeps duplicates. Read
 * failures aren't reported: the caller gets a shorter or empty list.
 */
#include "platform/certificates/TrustedRoots.h"

#include "platform/MachineRoot.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace Morvane::Platform {
namespace {

// Appends the DER form of every certificate of one PEM file.
void AppendCertificates(const std::filesystem::path& file, std::vector<CertificateBytes>& out)
{
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), &BIO_free);
    if (!bio) {
        // OpenSSL keeps errors in a queue per thread; a leftover would show up in a later,
        // unrelated check.
        ERR_clear_error();
        return;
    }
    for (;;) {
        X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (certificate == nullptr) {
            break;
        }
        // With a null pointer i2d_X509 allocates the buffer itself, so it is copied and then
        // released with OPENSSL_free.
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate, &der);
        if (length > 0) {
            out.emplace_back(der, der + length);
        }
        OPENSSL_free(der);
        X509_free(certificate);
    }
    // The end of the file shows as a "no start line" error; nothing else is kept either.
    ERR_clear_error();
}

}  // namespace

const std::filesystem::path& SystemCaBundle()
{
    static const std::filesystem::path bundle = "/etc/ssl/certs/ca-certificates.crt";
    return bundle;
}

std::filesystem::path RootStoreFolder()
{
    return MachineRoot() / "certificates" / "ROOT";
}

std::vector<CertificateBytes> TrustedRootCertificates()
{
    return TrustedRootCertificates(SystemCaBundle(), RootStoreFolder());
}

std::vector<CertificateBytes> TrustedRootCertificates(const std::filesystem::path& bundle,
                                                      const std::filesystem::path& folder)
{
    std::vector<CertificateBytes> certificates;
    AppendCertificates(bundle, certificates);
    std::error_code error;
    std::vector<std::filesystem::path> files;
    // With the error_code forms a missing folder doesn't throw; the loop just doesn't run.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error)) {
            files.push_back(it->path());
        }
    }
    // Directory order is unspecified, so sorting keeps the result stable. It compares text:
    // "10.pem" comes before "2.pem".
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        AppendCertificates(file, certificates);
    }
    return certificates;
}

}  // namespace Morvane::Platform
