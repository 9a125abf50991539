/*
 * Narrows a wide status code to the set the library carries: 404 stays 404, while 403 and 201
 * become 0.
 */
#include "http/Status.h"

namespace Morvane::Dravik::Http {

std::int32_t ToKnownStatus(std::int64_t code) noexcept
{
    switch (code) {
    case 200: case 202: case 204: case 400: case 401: case 404: case 408:
    case 409: case 413: case 422: case 429: case 500: case 502: case 503:
        return static_cast<std::int32_t>(code);
    default:
        return 0;
    }
}

}  // namespace Morvane::Dravik::Http
