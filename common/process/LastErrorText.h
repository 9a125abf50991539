#pragma once

#include <ostream>

namespace Morvane::Dravik::Common::Windows {

// Writes the text of the calling thread's last Win32 error into a log line:
//
//   LOG_WARNING << "Failed to expand " << QuotedForLog(text) << ": " << AppendGetLastErrorText;
//   // ... "The system cannot find the file specified. (Win32 error code = 2)"
std::ostream& AppendGetLastErrorText(std::ostream& stream);

}  // namespace Morvane::Dravik::Common::Windows
