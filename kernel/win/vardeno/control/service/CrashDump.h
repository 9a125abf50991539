#pragma once

// The crash-dump filter of the test service: a crash writes "<program path>.dmp" beside the
// program, an ELF core file as a normal minidump has it (platform/crash/CoreDumpWriter.h,
// DumpMemory::ThreadStacks): every thread's registers and stack and the loaded modules, without
// the heap or any other memory; readable by its owner only (0600). It is written only when that file does not exist yet, so a
// second crash leaves the first dump untouched. The process then ends as the crash would have
// ended it.

#include "platform/crash/CrashHandler.h"

namespace Morvane::Kernel::Vardeno::Control {

void WriteCrashDump(const Platform::Crash::CrashContext& context) noexcept;

}  // namespace Morvane::Kernel::Vardeno::Control
