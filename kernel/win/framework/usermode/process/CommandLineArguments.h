#pragma once

// Splits a Windows command line into its arguments as the C run-time does: the program name
// ends at the first blank or, when quoted, at the next quote; the other arguments follow the
// backslash and quote rules (2n backslashes and a quote give n backslashes and open or close
// quoting, 2n+1 give n backslashes and a literal quote, "" inside quotes is a literal quote).

#include <string>
#include <vector>

namespace Morvane::Kernel::UserMode {

std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine);

}  // namespace Morvane::Kernel::UserMode
