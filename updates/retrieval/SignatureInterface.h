#pragma once

// Checks a detached signature over bytes.
//
//   if (signature.Verify(fileBytes, signatureFileBytes)) { ... }   // the raw signature bytes

#include <string>

namespace Morvane::Dravik::Tervalis::Updates {

class SignatureInterface {
public:
    virtual ~SignatureInterface() = default;
    // True when the signature is a valid one of the content; empty content or signature never is.
    virtual bool Verify(const std::string& content, const std::string& signature) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Updates
