/*
 * Generates RSA key pairs and keeps them as PEM text. GenerateKeyPair has OpenSSL make the key,
 * writes both halves to memory buffers and copies them into a ZubRsaKeyPair, whose destructor
 * wipes the private text. A failing OpenSSL step throws RsaException.
 */
#include "agent_client/ZubRsaKeyPair.h"

#include "agent_client/OpenSslHandles.h"
#include "agent_client/RsaException.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <utility>

ZubRsaKeyPair::ZubRsaKeyPair(std::string privateKey, std::string publicKey)
    : privatePem(std::move(privateKey)), publicPem(std::move(publicKey))
{
}

ZubRsaKeyPair::~ZubRsaKeyPair()
{
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimized away.
    OPENSSL_cleanse(privatePem.data(), privatePem.size());
}

namespace Zub {
namespace {

constexpr int KeyBits = 2048;
constexpr unsigned long PublicExponent = 65537;

OpenSsl::Key GenerateRsaKey()
{
    OpenSsl::BigNumber exponent(BN_new());
    if (!exponent || BN_set_word(exponent.get(), PublicExponent) != 1) {
        throw RsaException("can't make the public exponent");
    }
    OpenSsl::KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // The tests are "<= 0" since these calls also report failure with negative values. The set1
    // call takes no ownership, so exponent still frees its number.
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), KeyBits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) <= 0) {
        throw RsaException("can't set up the key generation");
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(context.get(), &key) <= 0) {
        throw RsaException("can't generate the key");
    }
    return OpenSsl::Key(key);
}

}  // namespace

std::unique_ptr<ZubRsaKeyPair> GenerateKeyPair()
{
    const OpenSsl::Key key = GenerateRsaKey();
    const OpenSsl::Bio privateBio = OpenSsl::NewMemoryBio();
    // Without a cipher or passphrase the PEM text is written unencrypted.
    if (PEM_write_bio_PrivateKey_traditional(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw RsaException("can't write the private key");
    }
    const OpenSsl::Bio publicBio = OpenSsl::NewMemoryBio();
    if (PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1) {
        throw RsaException("can't write the public key");
    }
    auto pair = std::make_unique<ZubRsaKeyPair>(OpenSsl::MemoryBioText(*privateBio), OpenSsl::MemoryBioText(*publicBio));
    // The buffer held the private key too.
    char* data = nullptr;
    const long length = BIO_get_mem_data(privateBio.get(), &data);
    // Wiping has to follow the construction of pair, which takes its text from this buffer.
    if (length > 0) {
        OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    }
    return pair;
}

std::unique_ptr<ZubRsaKeyPair> CopyKeyPair(const ZubRsaKeyPair& pair)
{
    // The copy owns its strings, so either pair can be destroyed and wiped without touching the
    // other.
    return std::make_unique<ZubRsaKeyPair>(pair.privatePem, pair.publicPem);
}

}  // namespace Zub
