#pragma once

// The request methods the HTTP library tells apart. Any other method (HEAD, OPTIONS, PATCH,
// ...) arrives as Unknown.
//
//   ToString(Method::Delete)   // "DEL"
//   ToString(Method{7})        // "unknown"

#include <cstdint>
#include <string_view>

namespace Morvane::Dravik::Http {

enum class Method : std::int32_t { Delete = 0, Get = 1, Post = 2, Put = 3, Unknown = 4 };

// "DEL", "GET", "POST", "PUT"; "unknown" for every other value.
inline std::string_view ToString(Method method) noexcept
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
