#include "updates/tests/UpdateSigning.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <stdexcept>

namespace Morvane::Testing {

UpdateSigningKey::UpdateSigningKey() : key_(EVP_RSA_gen(2048))
{
    if (key_ == nullptr) {
        throw std::runtime_error("cannot make an RSA key");
    }
}

UpdateSigningKey::~UpdateSigningKey()
{
    EVP_PKEY_free(key_);
}

std::string UpdateSigningKey::PublicKeyPem() const
{
    BIO* output = BIO_new(BIO_s_mem());
    std::string pem;
    if (output != nullptr && PEM_write_bio_PUBKEY(output, key_) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(output, &data);
        pem.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(output);
    return pem;
}

std::string UpdateSigningKey::PrivateKeyPem() const
{
    BIO* output = BIO_new(BIO_s_mem());
    std::string pem;
    if (output != nullptr && PEM_write_bio_PrivateKey(output, key_, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(output, &data);
        pem.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(output);
    return pem;
}

std::string UpdateSigningKey::Sign(const std::string& bytes) const
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string signature(static_cast<std::size_t>(EVP_PKEY_get_size(key_)), '\0');
    std::size_t length = signature.size();
    const bool signedBytes =
        context != nullptr && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!signedBytes) {
        throw std::runtime_error("cannot sign");
    }
    signature.resize(length);
    return signature;
}

std::string Deflate(const std::string& bytes)
{
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string stream(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(stream.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("cannot deflate");
    }
    stream.resize(size);
    return stream;
}

std::string HexText(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

void SignedFiles::Add(const std::string& name, const std::string& bytes)
{
    files_[prefix_ + name] = bytes;
    files_[prefix_ + name + ".signed"] = key_.Sign(bytes);
}

void SignedFiles::AddRaw(const std::string& name, const std::string& bytes)
{
    files_[prefix_ + name] = bytes;
}

void SignedFiles::Remove(const std::string& name)
{
    files_.erase(prefix_ + name);
    files_.erase(prefix_ + name + ".signed");
}

}  // namespace Morvane::Testing
