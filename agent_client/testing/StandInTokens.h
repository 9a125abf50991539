#pragma once

// Test helper: the keys and tokens of the agent-core stand-in, made independently of the client
// library's own verification (tokens are minted with cpp-jwt, assertions checked with OpenSSL).
//
//   const auto& key = StandInSigningKey(0);          // kid "key-1"; 1: "key-2"; 2: "key-other", not in the key set
//   std::string keys = StandInKeySet();              // {"keys":[key-1, key-2]}
//   TokenClaims claims;                               // RS256, kid "key-1", one admin scope entry
//   claims.expires = now - 3600;
//   std::string token = MintToken(claims);
//
// Keys are made once per process (2048 bits).

#include "agent_client/ZubRsaKeyPair.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Testing {

struct SigningKey {
    std::string kid;
    std::string privatePem;
    std::string publicPem;
    std::string n;  // base64url modulus
    std::string e;  // base64url exponent
};

const SigningKey& StandInSigningKey(int index);
// The agent core's shared key pair ("shared.prv", "shared.pub").
const ZubRsaKeyPair& StandInSharedKeyPair();
std::string StandInKeySet();

struct TokenClaims {
    int keyIndex = 0;
    // Header "kid" as raw JSON ("\"key-1\"", "7"); nothing leaves it out.
    std::optional<std::string> kidJson = "\"key-1\"";
    // "RS256", "HS256" (secret: the key's public PEM) or "none".
    std::string algorithm = "RS256";
    // The "scope" claim as raw JSON; nothing leaves it out.
    std::optional<std::string> scopeJson = R"([{"tid":"tenant-1","rn":"agent","rp":"/","role":"admin"}])";
    std::optional<std::int64_t> expires;    // "exp", seconds since 1970
    std::optional<std::int64_t> notBefore;  // "nbf"
    std::string id;                         // "jti" when not empty
};

std::string MintToken(const TokenClaims& claims);

// Checks "Bearer pki.<base64 text>.<base64 signature>" against the public PEM; the signed text
// on success.
std::optional<std::string> VerifyPkiAssertion(std::string_view authorization, const std::string& publicPem);

}  // namespace Morvane::Testing
