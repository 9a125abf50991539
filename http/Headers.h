#pragma once

// Header fields of a request or a response: name to value, one value per name. Names compare
// without regard to ASCII letter case, so "Authorization" and "authorization" are one field;
// inserting a name that is already present (in any spelling) keeps the first value and its
// spelling, which is what emplace/insert do.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Morvane::Dravik::Http {

inline char AsciiLower(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

struct CaseInsensitiveHash {
    std::size_t operator()(std::string_view name) const noexcept
    {
        // FNV-1a over the lower-cased bytes.
        std::size_t hash = 14695981039346656037ull;
        for (const char c : name) {
            hash = (hash ^ static_cast<unsigned char>(AsciiLower(c))) * 1099511628211ull;
        }
        return hash;
    }
};

struct CaseInsensitiveEqual {
    bool operator()(std::string_view left, std::string_view right) const noexcept
    {
        if (left.size() != right.size()) {
            return false;
        }
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (AsciiLower(left[i]) != AsciiLower(right[i])) {
                return false;
            }
        }
        return true;
    }
};

using Headers = std::unordered_map<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;

}  // namespace Morvane::Dravik::Http
