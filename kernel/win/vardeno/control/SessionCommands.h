#pragma once

// The nine session commands of vardeno_control. Each reads and converts its values first (a bad
// value never reaches the test service), prints what it is about to do, makes one call of the test
// service client (ServiceClient.h) and prints the outcome:
//
//   create [-storageVolume=C:\] [-recoveredFilesFolder=...] [-storageSize=1024] [-maxFiles=1024]
//          [-maxFileSize=1024]                       "Session created successfully"
//   track -path=C:\Demo\* [-start=0] [-size=2100]    "Add rule to session. Path: ..., Start: 0, Size: 2100"
//   protect -path=<path> -type=file|registry|process
//   trust signed | <process path>
//   start, stop, show, restore, delete
//
// Numbers are decimal 32-bit signed integers (leading blanks skipped, the leading digits taken, the
// rest ignored); a value that does not start with a number or does not fit fails with
// InvalidParameterError for its name.

#include "kernel/win/framework/usermode/command_line/Processor.h"

#include <memory>

namespace Morvane::Kernel::Vardeno::Control {

// Registers the nine commands after the driver-wide ones.
void RegisterSessionCommands(UserMode::CommandLine::Processor& processor);

// The conversion of a number argument: the 32-bit value, or InvalidParameterError(name).
std::uint32_t ParseSessionNumber(const std::wstring& name, const std::wstring& text);

}  // namespace Morvane::Kernel::Vardeno::Control
