#pragma once

// The standard text of each error code of Zub.h.
//
//   ErrorCodeText(ZUB_INTERNAL_ERROR)   // "Internal error has occured"  (the library's own spelling)
//   ErrorCodeText(99)                   // ""                            (any code outside 0 to 12)

#include <cstdint>
#include <string_view>

namespace Zub {

std::string_view ErrorCodeText(std::int32_t code) noexcept;

}  // namespace Zub
