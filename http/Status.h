#pragma once

// The status codes the HTTP library carries. Every other code becomes 0 wherever the library
// converts one: when a client reads a response and when a server session writes one.

#include <cstdint>

namespace Morvane::Dravik::Http {

enum class Status : std::int32_t {
    Unknown = 0,
    Ok = 200,
    Accepted = 202,
    NoContent = 204,
    BadRequest = 400,
    Unauthorized = 401,
    Forbidden = 403,  // written by the server only; a client reads it as 0
    NotFound = 404,
    RequestTimeout = 408,
    Conflict = 409,
    PayloadTooLarge = 413,
    UnprocessableEntity = 422,
    TooManyRequests = 429,
    InternalServerError = 500,
    BadGateway = 502,
    ServiceUnavailable = 503,
};

// The code itself when it is one of the set above, 0 otherwise. Header-only: users of the
// interface target (the libcurl client) convert statuses too.
inline std::int32_t ToKnownStatus(std::int64_t code) noexcept
{
    switch (code) {
    case 200: case 202: case 204: case 400: case 401: case 404: case 408:
    case 409: case 413: case 422: case 429: case 500: case 502: case 503:
        return static_cast<std::int32_t>(code);
    default:
        return 0;
    }
}

// The code a server session writes: the set above, with 403 for refused origins.
inline std::int32_t ToWrittenStatus(std::int64_t code) noexcept
{
    return code == 403 ? 403 : ToKnownStatus(code);
}

}  // namespace Morvane::Dravik::Http
