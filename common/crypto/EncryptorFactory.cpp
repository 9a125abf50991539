/*
 * Enciphers or deciphers a whole document held in memory with AES-256-CBC. Both factory methods
 * build the same cipher object and differ only in the direction flag. The constructor copies the
 * input and loads key and IV into an OpenSSL context; Process then runs the update and final steps
 * over that copy. The final step uses the context up, so each document needs an object of its own.
 */
#include "common/crypto/EncryptorFactory.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Morvane::Dravik::Tervalis {

namespace {

constexpr const char* InitFailure = "Error when performing OpenSSL encryption/decryption. Error: Cipher init fail";
constexpr const char* UpdateFailure = "Error when performing OpenSSL encryption/decryption. Error: Cipher update fail";
constexpr const char* FinalFailure = "Error when performing OpenSSL encryption/decryption.";

constexpr std::size_t KeySize = 32;
constexpr std::size_t IvSize = 16;

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};

// The first Size bytes of the text, zero-filled behind a shorter text; wiped when it goes.
template <std::size_t Size>
struct KeyMaterial {
    explicit KeyMaterial(const std::string& text)
    {
        // A longer text is cut at Size, and a shorter one leaves the initial zeros behind it: for
        // a 32-byte key, a 10-byte text is followed by 22 zero bytes.
        std::copy_n(text.begin(), std::min(text.size(), Size), bytes);
    }
    // OPENSSL_cleanse, because a plain memset of memory about to go out of use may be optimised
    // away.
    ~KeyMaterial() { OPENSSL_cleanse(bytes, Size); }
    KeyMaterial(const KeyMaterial&) = delete;
    KeyMaterial& operator=(const KeyMaterial&) = delete;

    unsigned char bytes[Size] = {};
};

class AES256CBC : public EncryptorInterface {
public:
    AES256CBC(const std::string& data, const std::string& key, const std::string& iv, bool encrypt)
        : input_(data.begin(), data.end()), context_(EVP_CIPHER_CTX_new())
    {
        if (!context_) {
            throw std::runtime_error(InitFailure);
        }
        // Both buffers are wiped when the constructor ends, also when it throws; the context holds
        // its own key schedule by then.
        const KeyMaterial<KeySize> keyBytes(key);
        const KeyMaterial<IvSize> ivBytes(iv);
        if (EVP_CipherInit_ex(context_.get(), EVP_aes_256_cbc(), nullptr, keyBytes.bytes, ivBytes.bytes, encrypt ? 1 : 0) != 1) {
            throw std::runtime_error(InitFailure);
        }
    }

    std::string Process() override
    {
        const std::size_t blockSize = static_cast<std::size_t>(EVP_CIPHER_CTX_block_size(context_.get()));
        // OpenSSL counts in int: refuse what it cannot count rather than let the length wrap.
        if (input_.size() > static_cast<std::size_t>(INT_MAX) - blockSize) {
            throw std::runtime_error(UpdateFailure);
        }
        // Room for one block more than the input, since padding adds 1 to 16 bytes. Enciphering 20
        // bytes gives a capacity of 36: the update writes 16, the final step 16 more, 32 in total.
        // An input of 32 bytes fills its 48 exactly.
        const std::size_t capacity = blockSize + input_.size();
        std::vector<unsigned char> output(capacity);
        int written = -1;
        if (EVP_CipherUpdate(context_.get(), output.data(), &written, input_.data(), static_cast<int>(input_.size())) != 1 ||
            written < 0) {
            throw std::runtime_error(UpdateFailure);
        }
        int final = -1;
        const int finalOk = EVP_CipherFinal_ex(context_.get(), output.data() + written, &final);
        // When deciphering, the final step checks the padding, so a wrong key or damaged data
        // usually shows up here.
        if (finalOk != 1 || final < 0 || static_cast<std::size_t>(written) + static_cast<std::size_t>(final) > capacity) {
            throw std::runtime_error(FinalFailure);
        }
        const std::size_t total = static_cast<std::size_t>(written) + static_cast<std::size_t>(final);
        return std::string(reinterpret_cast<const char*>(output.data()), total);
    }

private:
    std::vector<unsigned char> input_;
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context_;
};

}  // namespace

std::unique_ptr<EncryptorInterface> EncryptorFactory::CreateEncryptor(const std::string& data, const std::string& key,
                                                                      const std::string& iv) const
{
    return std::make_unique<AES256CBC>(data, key, iv, true);
}

std::unique_ptr<EncryptorInterface> EncryptorFactory::CreateDecryptor(const std::string& data, const std::string& key,
                                                                      const std::string& iv) const
{
    return std::make_unique<AES256CBC>(data, key, iv, false);
}

}  // namespace Morvane::Dravik::Tervalis
