#pragma once

#include "http/Headers.h"

#include <cstdint>
#include <string>

namespace Morvane::Dravik::Http {

// One response. A client fills the headers from what it received; a server session does not
// send them.
struct Response {
    // One of the Status set (http/Status.h), or 0.
    std::int32_t status = 0;
    std::string body;
    Headers headers;
};

}  // namespace Morvane::Dravik::Http
