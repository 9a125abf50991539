#pragma once

// The name a control utility shows for itself in its help texts: the file name of the program
// path it was started by, without its extension.
//
//     ProgramNameFromPath(L"C:\\tools\\my.tool.exe")   // L"my.tool"
//     ProgramNameFromPath(L"./vardeno_control")        // L"vardeno_control"
//
// The folder part ends at the last "\" or "/"; only a "." after it starts the extension.

#include <string>

namespace Morvane::Kernel::UserMode::CommandLine {

std::wstring ProgramNameFromPath(const std::wstring& path);

// The name for element 0 of this process's command line. Stand-in: /proc/self/cmdline takes the
// place of the process's Windows command line; empty when it cannot be read.
std::wstring GetProgramName();

}  // namespace Morvane::Kernel::UserMode::CommandLine
