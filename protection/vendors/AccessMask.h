#pragma once

// What a vendor's restricted path restricts. The settings' FileAccessMask numbers the other way
// round (READ_WRITE 0, WRITE 1): the path extraction turns a settings value v into 1 - v, and
// an absent mask into Write.

#include <cstdint>

namespace Morvane::Dravik::Tervalis {

enum class AccessMask : std::uint32_t {
    Write = 0,      // writing is restricted, reading allowed
    ReadWrite = 1,  // reading and writing are restricted
};

}  // namespace Morvane::Dravik::Tervalis
