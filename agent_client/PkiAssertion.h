#pragma once

// The client assertion with which a client proves to the agent core that it holds a key pair:
//
//   zub_set_unit_name("tervalis");
//   std::string assertion = Zub::MakePkiAssertion(pair);
//   // base64("tervalis:4711") + "." + base64(RS256 signature of "tervalis:4711")
//   request.headers.push_back("Authorization: Bearer " + std::string(Zub::PkiAssertionPrefix) + assertion);
//
// The signed text is the library's unit name, ":" and a nonce from 1 to 65535 drawn from the
// operating system's random source; both parts are standard base64 with "=" fill. It is no JSON
// Web Token: the agent core checks the signature of the text against the public key it holds.
// Throws RsaException when signing fails, std::system_error when no random number can be had.

#include "agent_client/ZubRsaKeyPair.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Zub {

// The scheme prefix the agent core expects before a PKI assertion in the bearer header.
inline constexpr std::string_view PkiAssertionPrefix = "pki.";

std::string MakePkiAssertion(const ZubRsaKeyPair& pair);

// A number from 1 to 65535, uniform: 32-bit draws, the draw 4294967295 refused and drawn again,
// the number being the draw modulo 65535, plus 1.
std::uint16_t NonceFromDraws(const std::function<std::uint32_t()>& draw);

// 32 bits from getrandom(2).
std::uint32_t SystemRandomDraw();

}  // namespace Zub
