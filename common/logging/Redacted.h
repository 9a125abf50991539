#pragma once

// The text that stands in a log line or an error message in place of a secret (a token, a
// password, a client secret, a private key, the body of an answer that carries one).
//
//   LOG_ERROR << "can't parse json '" << Redacted(body) << "'";   // can't parse json '<redacted: 17 bytes>'
//   Redacted("")                                                  // "<redacted: 0 bytes>"
//
// Only the secret's length in bytes is shown, never any of its bytes.

#include <string>
#include <string_view>

namespace Morvane::Dravik::Logging {

std::string Redacted(std::string_view secret);

}  // namespace Morvane::Dravik::Logging
