#pragma once

// How a file was cut: its end-of-file mark moved (1) or its allocation size changed (2).

#include <cstdint>

namespace Morvane::Dravik::Tervalis {

enum class FileTruncateType : std::uint32_t {
    EndOfFile = 1,
    AllocationSize = 2,
};

}  // namespace Morvane::Dravik::Tervalis
