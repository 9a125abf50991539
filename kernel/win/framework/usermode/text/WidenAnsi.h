#pragma once

// Byte widening: each byte becomes one wide character of the same value (0x00 to 0xFF), with no
// code-page conversion.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Morvane::Kernel::UserMode {

// A new buffer of length characters and a terminating NUL; null for a null text. A negative length
// gives an empty text.
std::unique_ptr<wchar_t[]> WidenAnsi(const char* text, std::int32_t length);

std::wstring WidenAnsi(std::string_view text);

}  // namespace Morvane::Kernel::UserMode
