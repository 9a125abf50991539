#pragma once

// The SHA-256 digest of a bearer token: what the token checker remembers of a token it has
// verified or refused, so that what it keeps per token is 32 bytes whatever the token's length,
// and no token text stays in memory once its requests are answered.
//
//   const TokenDigest digest = DigestOf(token);
//   std::unordered_map<TokenDigest, Until, TokenDigestHash> remembered;
//
// A digest stands for its token: finding another token of the same digest is out of reach, so
// an invented token never passes for a verified one.

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Http {

using TokenDigest = std::array<unsigned char, 32>;

TokenDigest DigestOf(std::string_view token);

// The digest's first bytes: they are as evenly spread as the digest.
struct TokenDigestHash {
    std::size_t operator()(const TokenDigest& digest) const noexcept
    {
        std::size_t hash = 0;
        std::memcpy(&hash, digest.data(), sizeof hash);
        return hash;
    }
};

}  // namespace Morvane::Dravik::Tervalis::Http
