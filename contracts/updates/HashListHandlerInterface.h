#pragma once

// Whether a SHA-1 value is listed in one hash list document.
//
//   if (untrustedSigners.Contains(thumbprint)) { ... }

#include "common/crypto/CryptoHash.h"

namespace Morvane::Dravik::Tervalis {

class HashListHandlerInterface {
public:
    virtual ~HashListHandlerInterface() = default;
    // Any thread. False before the first document and for a hash without bytes.
    virtual bool Contains(const Common::CryptoHash<160, Common::HeapHashStorage>& hash) const = 0;
};

}  // namespace Morvane::Dravik::Tervalis
