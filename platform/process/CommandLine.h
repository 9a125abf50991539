#pragma once

// Joining arguments into one Windows command line, quoted so that the C runtime's parser (and
// CommandLineToArgvW) splits it back into the same arguments.
//
//   JoinCommandLine({L"python3", L"my script.py", L"-c"})   // L"python3 \"my script.py\" -c"

#include <string>
#include <vector>

namespace Morvane::Platform {

std::wstring JoinCommandLine(const std::vector<std::wstring>& arguments);

}  // namespace Morvane::Platform
