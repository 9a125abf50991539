#pragma once

// Splits the command line of an interpreter process (cmd.exe, powershell.exe, rundll32.exe, ...)
// into interpreter, options, script and arguments, by the command-line rule that the
// self-defense settings give for its image.
//
//   auto parsed = parser.Parse(L"C:\\Windows\\System32\\cmd.exe", L"cmd.exe /c dir x");
//   // interpreter cmd.exe, options {/c}, script dir, arguments {x}
//
// Absent when the command line is empty or no rule's image mask matches the image path. Any
// thread may call; a rule table replaced meanwhile is seen whole or not at all.

#include "common/identity/ParsedCommandLine.h"

#include <boost/optional/optional.hpp>

#include <string>

namespace Morvane::Dravik::Tervalis {

class CommandLineParserInterface {
public:
    virtual ~CommandLineParserInterface() = default;
    virtual boost::optional<ParsedCommandLine> Parse(const std::wstring& imagePath, const std::wstring& commandLine) = 0;
};

}  // namespace Morvane::Dravik::Tervalis
