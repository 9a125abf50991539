#pragma once

// The check of an access token (a JSON Web Token) against the agent core's key set:
//
//   Zub::VerifyToken(token, keySetText, [](const char* tenant, const char* name, const char* path,
//                                          const char* role, void*) { return true; }, nullptr);
//
// The key is the one whose "kid" the token's header names (the first key without "kid"); the
// signature is RS256 over the header and payload parts as they stand in the token. Then the
// time claims ("exp" and "nbf", 60 s of leeway; a token without them is accepted) and every
// element of the "scope" claim, handed to the callback. Failures: ZubErrorException with code
// 4 or 10 (key set, SelectKey), 9 (signature, or an "alg" other than "RS256"), 10 (time claims,
// an unknown "kid", an entry the callback refuses), 6 (scope claim); a malformed token, a "kid"
// that is no text or a key that cannot be set up throw other exceptions (code 7 at an entry).
// No line or message shows the token.

#include <chrono>
#include <string_view>

namespace Zub {

using ScopeEntryCallback = bool (*)(const char* tenant, const char* resourceName, const char* resourcePath,
                                    const char* role, void* userData);

void VerifyToken(std::string_view token, std::string_view keySet, ScopeEntryCallback callback, void* userData,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

inline constexpr std::chrono::seconds TokenTimeLeeway{60};

}  // namespace Zub
