#pragma once

// A detached RSA signature check (RSASSA-PKCS1-v1_5) over bytes, with a public key given as
// PEM text (SubjectPublicKeyInfo) and a digest named as OpenSSL names it.
//
//   RSASignature signature(publicKeyPem, "SHA256");   // throws "Failed to initialize RSASignature"
//   signature.Verify(fileBytes, signatureBytes);       // the raw 256 bytes for a 2048-bit key
//
// A signature written as text (hexadecimal, Base64) does not verify. Every failing library call
// logs its error line and gives false. Threads: one call at a time.

#include <memory>
#include <string>

#include "updates/retrieval/SignatureInterface.h"

struct evp_pkey_st;

namespace Morvane::Dravik::Tervalis::Updates {

class RSASignature final : public SignatureInterface {
public:
    // Throws std::runtime_error("Failed to initialize RSASignature") when the text holds no
    // public key.
    RSASignature(const std::string& publicKeyPem, std::string digestName);
    ~RSASignature() override;
    RSASignature(const RSASignature&) = delete;
    RSASignature& operator=(const RSASignature&) = delete;

    bool Verify(const std::string& content, const std::string& signature) override;

private:
    struct KeyFree {
        void operator()(evp_pkey_st* key) const noexcept;
    };
    std::unique_ptr<evp_pkey_st, KeyFree> key_;
    const std::string digestName_;
};

}  // namespace Morvane::Dravik::Tervalis::Updates
