/*
 * Enciphers file content with OpenSSL's AES-256 in counter mode and makes the key, salt and nonce
 * that go into it. FileNonce hashes a salt and a file's path into the nonce, and EncipherContent
 * combines that nonce with a file offset to find the place in the keystream. Nothing is kept
 * between calls, so ranges of one file may be enciphered in any order, provided key and nonce stay
 * the same.
 */
#include "kernel/win/vardeno/sim/scenario/ContentCipher.h"

#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/random.h>

namespace Morvane::Platform::DriverSim::Scenario {

std::vector<std::uint8_t> DefaultContentKey()
{
    // "morvane driver stand-in scenario" in ASCII: 32 bytes.
    constexpr char text[] = "morvane driver stand-in scenario";
    // sizeof counts the closing zero byte, hence the minus 1. A text of another length stops the
    // build.
    static_assert(sizeof text - 1 == kContentKeySize);
    return std::vector<std::uint8_t>(text, text + kContentKeySize);
}

ReplaySalt NewReplaySalt()
{
    ReplaySalt salt{};
    // getrandom may return fewer bytes than asked: after 10 of 16, the next round asks for 6 more
    // at position 10.
    for (std::size_t done = 0; done < salt.size();) {
        const ssize_t got = ::getrandom(salt.data() + done, salt.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("no random bytes for the replay's nonces");
        }
        done += static_cast<std::size_t>(got);
    }
    return salt;
}

std::uint64_t FileNonce(const ReplaySalt& salt, std::wstring_view windowsPath)
{
    const std::string path = Text::WideToUtf8(Text::ToUpper(windowsPath));
    std::vector<std::uint8_t> input(salt.begin(), salt.end());
    input.insert(input.end(), path.begin(), path.end());
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size < 8) {
        throw std::runtime_error("the file's nonce cannot be made");
    }
    std::uint64_t nonce = 0;
    // The first digest byte ends up highest: 0x12 followed by 0x34 gives 0x1234 after two rounds,
    // whatever the machine's byte order.
    for (int i = 0; i < 8; ++i) {
        nonce = (nonce << 8) | digest[i];
    }
    return nonce;
}

std::vector<std::byte> EncipherContent(std::span<const std::byte> bytes, std::uint64_t fileOffset,
                                       std::span<const std::uint8_t> key, std::uint64_t nonce)
{
    if (key.size() != kContentKeySize) {
        throw std::invalid_argument("the content key must have 32 bytes");
    }
    std::vector<std::byte> result(bytes.size());
    if (bytes.empty()) {
        return result;
    }
    // Counter block: the nonce, then the 16-byte block number of the first byte, both big-endian.
    std::uint8_t counter[16] = {};
    std::uint64_t block = fileOffset / 16;
    // Both halves fill from their last byte backwards. Offset 4100 gives block 256, so counter[15]
    // becomes 0 and counter[14] becomes 1.
    for (int i = 15; i >= 8; --i) {
        counter[i] = static_cast<std::uint8_t>(block & 0xFF);
        counter[i - 8] = static_cast<std::uint8_t>(nonce & 0xFF);
        block >>= 8;
        nonce >>= 8;
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                           &EVP_CIPHER_CTX_free);
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key.data(), counter) != 1) {
        throw std::runtime_error("the content cipher cannot be set up");
    }
    // Skip the bytes of the first block that lie before the offset.
    const std::size_t skip = static_cast<std::size_t>(fileOffset % 16);
    int written = 0;
    if (skip != 0) {
        // Enciphering throwaway bytes moves the keystream on: at offset 4100 it drops 4 bytes of
        // block 256.
        std::uint8_t discard[16] = {};
        if (EVP_EncryptUpdate(context.get(), discard, &written, discard, static_cast<int>(skip)) != 1) {
            throw std::runtime_error("the content cipher failed");
        }
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // EVP_EncryptUpdate takes its length as an int, so content goes in pieces of at most 1
        // GiB. The context carries the counter from one piece to the next.
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        if (EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(result.data() + done), &written,
                              reinterpret_cast<const unsigned char*>(bytes.data() + done), chunk) != 1) {
            throw std::runtime_error("the content cipher failed");
        }
        done += static_cast<std::size_t>(chunk);
    }
    return result;
}

}  // namespace Morvane::Platform::DriverSim::Scenario
