#pragma once

// The RSA key pair that identifies a client to the agent core: the private and the public key as
// PEM text, held as given and parsed only when something is signed with the private key.
//
//   auto pair = Zub::GenerateKeyPair();          // 2048 bits, public exponent 65537
//   pair->privatePem                             // "-----BEGIN RSA PRIVATE KEY-----\n..." (PKCS#1)
//   pair->publicPem                              // "-----BEGIN PUBLIC KEY-----\n..." (SubjectPublicKeyInfo)
//   auto copy = Zub::CopyKeyPair(*pair);         // what a client keeps of a caller's pair
//
// The private text is wiped from memory when the pair is destroyed. A pair is not shared between
// threads by the library. GenerateKeyPair throws RsaException when OpenSSL fails.

#include <memory>
#include <string>

struct ZubRsaKeyPair {
    ZubRsaKeyPair() = default;
    ZubRsaKeyPair(std::string privateKey, std::string publicKey);
    ZubRsaKeyPair(const ZubRsaKeyPair&) = delete;
    ZubRsaKeyPair& operator=(const ZubRsaKeyPair&) = delete;
    ~ZubRsaKeyPair();

    std::string privatePem;
    std::string publicPem;
};

namespace Zub {

std::unique_ptr<ZubRsaKeyPair> GenerateKeyPair();

std::unique_ptr<ZubRsaKeyPair> CopyKeyPair(const ZubRsaKeyPair& pair);

}  // namespace Zub
