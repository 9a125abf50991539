#pragma once

// The module file names of a stack-trace record (contracts/vardeno/StackTraceInfo.h), in
// record order.
//
//   auto names = ExtractModuleNames(std::span(bytes, record.Size.Get()));
//   // {u"ntdll.dll", u"kernel32.dll", ...}, or nothing
//
// The entries start at offset 36: a 16-bit name length L in bytes, a 16-bit flag (0: UTF-16LE,
// else 8-bit), L bytes of image path; the next entry follows at +4+L, while more than 4 bytes
// of the record remain. An 8-bit name is widened unit by unit with sign extension (0x80 to 0xFF
// become 0xFF80 to 0xFFFF), as the trained module dictionaries expect; a UTF-16 name of odd
// length loses its last byte. Each name is the part after the last backslash.
//
// The record ends at its size field (offset 0) or at the end of the span, whichever comes first.
// Nothing for a record shorter than 42 bytes; nothing, with the error line "[ML]
// AnalyzeStackTrace can't read image name string", for an entry that runs past the end.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

std::optional<std::vector<std::u16string>> ExtractModuleNames(std::span<const std::uint8_t> record);

}  // namespace Morvane::Dravik::Tervalis::Protection
