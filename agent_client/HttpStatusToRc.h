#pragma once

// The error code of an HTTP status: 500 and above give 3, 400 to 499 give 5, 200 to 299 give 0,
// everything else (below 200, 300 to 399) gives 4. Every path that turns an answer into an
// error uses it.

#include <cstdint>

namespace Zub {

std::int32_t HttpStatusToRc(std::int32_t httpStatus) noexcept;

}  // namespace Zub
