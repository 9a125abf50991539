#pragma once

// A base URL joined with a request path, with one "/" between them:
//
//   JoinUrl("http://127.0.0.1:8089/", "/api")   // "http://127.0.0.1:8089/api"
//   JoinUrl("http://127.0.0.1:8089", "api")     // the same
//   JoinUrl("http://h", "")                     // "http://h";  JoinUrl("", "/api") -> "/api"

#include <string>

namespace Zub {

inline std::string JoinUrl(const std::string& base, const std::string& path)
{
    if (base.empty()) {
        return path;
    }
    if (path.empty()) {
        return base;
    }
    const bool baseSlash = base.back() == '/';
    const bool pathSlash = path.front() == '/';
    if (baseSlash && pathSlash) {
        return base + path.substr(1);
    }
    if (!baseSlash && !pathSlash) {
        return base + "/" + path;
    }
    return base + path;
}

}  // namespace Zub
