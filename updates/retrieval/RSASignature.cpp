/*
 * Loads a PEM public key once and checks detached signatures against it through OpenSSL's EVP
 * interface. The constructor throws if it cannot produce a key, while Verify answers false for
 * whatever goes wrong and builds a new digest context per call, so no hashing state passes from
 * one check to the next. OpenSSL's per-thread error queue is the shared state to mind: entries
 * left in it would show up in a later log line.
 */
#include "updates/retrieval/RSASignature.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <limits>
#include <stdexcept>

#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis::Updates {
namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

// The _n variant writes into the local buffer, cutting longer text and always ending it with a
// zero.
std::string ErrorString(unsigned long error)
{
    char text[256] = {};
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

}  // namespace

// Defined here because the header only forward-declares the key type.
void RSASignature::KeyFree::operator()(evp_pkey_st* key) const noexcept
{
    EVP_PKEY_free(key);
}

RSASignature::RSASignature(const std::string& publicKeyPem, std::string digestName) : digestName_(std::move(digestName))
{
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    // BIO_new_mem_buf takes an int length and reads a negative one as a request to measure a
    // zero-terminated string, so a size above the int range must not reach the cast.
    if (publicKeyPem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::runtime_error("Failed to initialize RSASignature");
    }
    // The BIO reads the caller's string in place without copying it; it is gone before the
    // constructor returns.
    const std::unique_ptr<BIO, BioFree> input(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
    if (!input) {
        throw std::runtime_error("Failed to initialize RSASignature");
    }
    key_.reset(PEM_read_bio_PUBKEY(input.get(), nullptr, nullptr, nullptr));
    if (!key_) {
        // Drops the parse errors, so that a later Verify on this thread does not log them as its
        // own.
        ERR_clear_error();
        throw std::runtime_error("Failed to initialize RSASignature");
    }
}

RSASignature::~RSASignature() = default;

bool RSASignature::Verify(const std::string& content, const std::string& signature)
{
    if (!key_ || content.empty() || signature.empty()) {
        return false;
    }
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!context) {
        LOG_ERROR << "EVP_MD_CTX_create failed (error " << ERR_get_error() << ")";
        return false;
    }
    // The name is resolved here and not in the constructor: an object built with an unknown digest
    // name constructs normally, and then its checks come out false.
    const EVP_MD* digest = EVP_get_digestbyname(digestName_.c_str());
    if (digest == nullptr) {
        LOG_ERROR << "EVP_get_digestbyname failed (error " << ERR_get_error() << ")";
        return false;
    }
    if (EVP_DigestInit_ex(context.get(), digest, nullptr) != 1) {
        LOG_ERROR << "EVP_DigestInit_ex failed (error " << ERR_get_error() << ")";
        return false;
    }
    // No key context is asked for, so the padding stays at OpenSSL's default for the key.
    if (EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, key_.get()) != 1) {
        LOG_ERROR << "EVP_DigestVerifyInit failed (error " << ERR_get_error() << ")";
        return false;
    }
    if (EVP_DigestVerifyUpdate(context.get(), content.data(), content.size()) != 1) {
        LOG_ERROR << "EVP_DigestVerifyUpdate failed (error " << ERR_get_error() << ")";
        return false;
    }
    // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors.
    // Comparing with 1 matters, as a plain truth test would accept a negative value.
    if (EVP_DigestVerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size()) != 1) {
        LOG_ERROR << "EVP_DigestVerifyFinal failed (error " << ErrorString(ERR_get_error()) << ")";
        ERR_clear_error();
        return false;
    }
    return true;
}

}  // namespace Morvane::Dravik::Tervalis::Updates
