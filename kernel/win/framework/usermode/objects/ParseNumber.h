#pragma once

// The number parser of the command line.

#include <cstdint>
#include <string_view>

namespace Morvane::Kernel {

// True when the whole text is a number in the radix. Radix 10 means automatic: the text is
// hexadecimal when it ends in "h"/"H" (before trailing spaces) or starts with "0x"/"0X" (also
// "00x"), decimal otherwise. Any other radix is used as given, and "x" and "h" are then ordinary
// digits. Leading and trailing spaces are allowed; anything else, a value beyond 64 bits or a
// text without digits gives false. The value read so far stays in `value` either way.
bool ParseNumber(std::uint64_t& value, std::wstring_view text, std::uint8_t radix);

}  // namespace Morvane::Kernel
