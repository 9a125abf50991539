#pragma once

#include "http/Headers.h"
#include "http/Method.h"

#include <cstdint>
#include <string>

namespace Morvane::Dravik::Http {

// One request, as a server session hands it to a handler or as a client sends it.
struct Request {
    Method method = Method::Unknown;
    Headers headers;
    // The request-target: path and query together, exactly as received or to be sent.
    std::string target;
    // Bytes, no character-set conversion.
    std::string body;
    // Milliseconds; a client's deadline per step. A server session leaves it 0.
    std::int64_t timeout = 0;
};

}  // namespace Morvane::Dravik::Http
