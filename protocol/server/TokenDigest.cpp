/*
 * Hashes the token's bytes in one call to OpenSSL's SHA256, which fills exactly the digest's 32
 * bytes.
 */
#include "protocol/server/TokenDigest.h"

#include <openssl/sha.h>

namespace Morvane::Dravik::Tervalis::Http {

TokenDigest DigestOf(std::string_view token)
{
    TokenDigest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
    return digest;
}

}  // namespace Morvane::Dravik::Tervalis::Http
