#pragma once

// Writes the "err" line of a failure, without its message:
//
//   zub error: Incorrect credentials (rc=5), http = {.httpCode = 401, .domain = Auth, .code = INVALID_CLIENT}
//   zub error: Passed buffer is too small (rc=11)                       (httpCode 0: nothing more)

#include "agent_client/ZubErrorException.h"

#include <string>

namespace Zub {

std::string ZubErrorLine(const ZubErrorException& exception);

// Logs ZubErrorLine at "err".
void FormatZubError(const ZubErrorException& exception) noexcept;

}  // namespace Zub
