/*
 * Gives each request method its fixed text, and "unknown" to any value without one.
 */
#include "http/Method.h"

namespace Morvane::Dravik::Http {

std::string_view ToString(Method method) noexcept
{
    switch (method) {
    case Method::Delete: return "DEL";
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    default: return "unknown";
    }
}

}  // namespace Morvane::Dravik::Http
