#pragma once

// The public key of a JSON Web Key as a SubjectPublicKeyInfo PEM block:
//
//   Zub::JwkToPem("0vx7agoebGc...", "AQAB")    // "-----BEGIN PUBLIC KEY-----\n..."
//
// n and e are the modulus and the public exponent as base64url text of big-endian unsigned
// integers, with or without "=" fill. Text that is not base64url throws std::invalid_argument;
// a failing OpenSSL step throws RsaException. The key itself is not checked further.

#include <string>
#include <string_view>

namespace Zub {

std::string JwkToPem(std::string_view n, std::string_view e);

}  // namespace Zub
