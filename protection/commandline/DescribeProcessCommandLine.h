#pragma once

// The text form of a parsed command line, as the parser's log line writes it:
//
//   [Interpreter: "cmd.exe" | Script: "dir" | Option: "/c" | Arguments: "x"]
//
// The script part only when there is a script, the option and argument parts only when they are
// not empty. Texts are written as UTF-8 with control characters escaped
// (common/windows/QuotedUtf8.h); quotes inside them stay as they are.

#include "common/identity/ParsedCommandLine.h"

#include <ostream>

namespace Morvane::Dravik::Tervalis {

std::ostream& DescribeProcessCommandLine(std::ostream& stream, const ParsedCommandLine& parsed);

}  // namespace Morvane::Dravik::Tervalis
