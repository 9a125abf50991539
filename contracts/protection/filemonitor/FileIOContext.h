#pragma once

// What travels with every file event from the driver callbacks to the handlers, the heuristics
// and the suspicious-process manager: whether the process is untrusted, whether injected code
// did the change, and whether the file was made by injected code or by an untrusted process.
//
//   FileIOContextFlags context(FileIOContext::UntrustedProcess);
//   if (context.Test(FileIOContext::InjectedCode)) ...

#include "contracts/protection/filemonitor/Flags.h"

#include <cstdint>

namespace Morvane::Dravik::Tervalis {

enum class FileIOContext : std::uint32_t {
    UntrustedProcess = 1,
    InjectedCode = 2,
    CreatedByInjectedCode = 4,
    CreatedByUntrustedProcess = 8,
};

using FileIOContextFlags = Flags<4, FileIOContext>;

}  // namespace Morvane::Dravik::Tervalis
