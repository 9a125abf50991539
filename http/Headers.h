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

struct CaseInsensitiveHash {
    std::size_t operator()(std::string_view name) const noexcept;
};

struct CaseInsensitiveEqual {
    bool operator()(std::string_view left, std::string_view right) const noexcept;
};

using Headers = std::unordered_map<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;

}  // namespace Morvane::Dravik::Http
