#pragma once

// Win32 error codes as log text.
//
//   LOG_WARNING << "Failed to open file. Error: " << GetWin32ErrorText(status);
//   // "... Error: The system cannot find the file specified. (Win32 error code = 2)"

#include <cstdint>
#include <string>

namespace Morvane::Dravik::Common::Windows {

// The system's message for the code, one blank and "(Win32 error code = N)"; only the
// parenthesis when the system has no message. N is unsigned decimal.
std::wstring GetWin32ErrorText(std::uint32_t code);

}  // namespace Morvane::Dravik::Common::Windows
