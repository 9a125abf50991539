#pragma once

// The zub_error records the entries of Zub.h return, released by zub_error_free.
//
//   return MakeError(ZUB_NULL_ARGUMENT);                     // message "A null pointer was passed as an argument"
//   return MakeError(ZUB_INVALID_ARGUMENT, "port can't be 0");
//   return ErrorFromException(exception);                   // rc, httpCode and the three texts copied
//
// Making a record never throws and never gives NULL (which would read as success): when memory
// runs out, the result is one shared, never-released record of code 2 ("Not enough memory"),
// which zub_error_free recognises.

#include "agent_client/Zub.h"
#include "agent_client/ZubErrorException.h"

#include <cstdint>
#include <string_view>

namespace Zub {

// The code's standard text as message; httpCode 0, no domain and no code.
zub_error* MakeError(std::int32_t rc) noexcept;

// The text as message; httpCode 0, no domain and no code.
zub_error* MakeError(std::int32_t rc, std::string_view message) noexcept;

// rc and httpCode copied; each of message, domain and code copied when not empty, else NULL.
zub_error* ErrorFromException(const ZubErrorException& exception) noexcept;

}  // namespace Zub
