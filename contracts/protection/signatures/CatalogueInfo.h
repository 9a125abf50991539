#pragma once

// The security catalogue that vouches for a file, and the hash under which it lists the file.

#include <cstdint>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

struct CatalogueInfo {
    std::wstring CataloguePath;          // empty when no catalogue lists the file
    std::vector<std::uint8_t> FileHash;  // SHA-256 (second-generation pass) or SHA-1 (default pass)

    friend bool operator==(const CatalogueInfo&, const CatalogueInfo&) = default;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
