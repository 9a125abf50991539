#pragma once

// RSASSA-PKCS1-v1_5 with SHA-256 over the message, with the private key of the pair:
//
//   std::string signature = Zub::SignRs256(pair, "tervalis:4711");   // 256 bytes for a 2048-bit key
//
// The private PEM text is parsed for each signature and left as it was. A text that is no
// unencrypted RSA private key, or any failing OpenSSL step, throws RsaException with OpenSSL's
// text. An encrypted key is refused: no pass phrase is ever asked for.

#include "agent_client/ZubRsaKeyPair.h"

#include <string>
#include <string_view>

namespace Zub {

std::string SignRs256(const ZubRsaKeyPair& pair, std::string_view message);

}  // namespace Zub
