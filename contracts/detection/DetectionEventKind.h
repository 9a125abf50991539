#pragma once

// The kind of file event behind a detection, as the heuristics engine reports it.

#include <cstdint>

namespace Morvane::Dravik::Tervalis::Detection {

enum class DetectionEventKind : std::uint32_t {
    DataChange = 1,      // a content change, an overwrite or a truncation
    Rename = 2,
    CreateOrDelete = 3,  // a creation or a deletion
};

}  // namespace Morvane::Dravik::Tervalis::Detection
