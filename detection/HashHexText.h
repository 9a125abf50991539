#pragma once

// A SHA-256 value as 64 upper-case hexadecimal digits, two per byte, zero-filled, with nothing
// between them: the form in which image hashes are sent to the cloud and written to the log.

#include "common/crypto/CryptoHash.h"

#include <sstream>
#include <string>

namespace Morvane::Dravik::Tervalis::Detection {

inline std::string HashHexText(const Common::Sha256Hash& hash)
{
    std::ostringstream text;
    Common::WriteHashHex(text, hash);
    return text.str();
}

}  // namespace Morvane::Dravik::Tervalis::Detection
