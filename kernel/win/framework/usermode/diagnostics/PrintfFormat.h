#pragma once

// printf-style formatting with the conventions of the driver-side code's format strings:
// in a wide format "%s" and "%c" take wide text, "%S" and "%C" narrow text; in a narrow format the
// other way round; "%hs"/"%hc" are always narrow, "%ls"/"%ws"/"%lc"/"%wc" always wide. "%I64" and
// "%ll" take 64 bits, "%I" pointer size, "%l" and no modifier 32 bits, "%h" 16 and "%hh" 8 bits.
// "%p" writes the address as 16 upper-case hexadecimal digits. Narrow text is UTF-8.
//
// The arguments carry their types, so a conversion never reads a value of another type: an
// integer conversion uses the low bits its size names, a text conversion of a null pointer writes
// "(null)". "%n", unknown conversions, missing arguments and text conversions of non-text
// arguments end the formatting: the output then holds the text formatted so far followed by the
// rest of the format unchanged, and the result is false.

#include "kernel/win/framework/usermode/diagnostics/TraceArgument.h"

#include <string>

namespace Morvane::Kernel::UserMode::Diagnostics {

bool FormatPrintf(std::wstring& output, const wchar_t* format, Shared::Diagnostics::TraceArguments arguments);
bool FormatPrintf(std::string& output, const char* format, Shared::Diagnostics::TraceArguments arguments);

}  // namespace Morvane::Kernel::UserMode::Diagnostics
