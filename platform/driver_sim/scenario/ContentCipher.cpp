/*
 * Enciphers a piece of file content with OpenSSL's AES-256 in counter mode, starting at the point
 * in the key stream that belongs to the piece's file offset. The counter is set to the block
 * holding the first byte, the bytes before it in that block are skipped, and the content follows
 * in chunks through one context.
 */
#include "platform/driver_sim/scenario/ContentCipher.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace Morvane::Platform::DriverSim::Scenario {

std::vector<std::uint8_t> DefaultContentKey()
{
    // "morvane driver stand-in scenario" in ASCII: 32 bytes.
    constexpr char text[] = "morvane driver stand-in scenario";
    // sizeof counts the terminating null, which is not part of the key.
    static_assert(sizeof text - 1 == kContentKeySize);
    return std::vector<std::uint8_t>(text, text + kContentKeySize);
}

std::vector<std::byte> EncipherContent(std::span<const std::byte> bytes, std::uint64_t fileOffset,
                                       std::span<const std::uint8_t> key)
{
    if (key.size() != kContentKeySize) {
        throw std::invalid_argument("the content key must have 32 bytes");
    }
    std::vector<std::byte> result(bytes.size());
    if (bytes.empty()) {
        return result;
    }
    // Counter block: the 16-byte block number of the first byte, big-endian.
    std::uint8_t counter[16] = {};
    // Offset 4100 gives block 256, so counter[14] is 1 and counter[15] is 0, and 4 bytes are left
    // to skip. The upper eight bytes stay zero.
    std::uint64_t block = fileOffset / 16;
    for (int i = 15; i >= 8; --i) {
        counter[i] = static_cast<std::uint8_t>(block & 0xFF);
        block >>= 8;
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
        // Enciphering throwaway bytes moves the key stream forward; without this, a piece starting
        // inside a block would get the key bytes of the block's start.
        std::uint8_t discard[16] = {};
        if (EVP_EncryptUpdate(context.get(), discard, &written, discard, static_cast<int>(skip)) != 1) {
            throw std::runtime_error("the content cipher failed");
        }
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // OpenSSL takes the length as an int, so larger content goes in chunks of at most 1 GiB;
        // the context carries the counter from one to the next.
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
