#pragma once

// While it exists, a crash of the process leaves a dump beside the program file, named after
// the program with ".dmp" (tervalis_service.dmp), readable by its owner only; the crash then
// goes on to the handler installed before, so the process ends as it would have.
//
// The dump is an ELF core file of the process with all of its readable memory and the crashing
// thread's registers (platform/crash/CoreDumpWriter.h), for a debugger:
//   gdb tervalis_service tervalis_service.dmp
// It holds whatever the process held, secrets included, so only its owner may read it (0600). It
// is first written under a temporary name beside it and then renamed over the previous dump.
//
// Inside a crash only async-signal-safe work is done, and the logger is not: the messages go to
// the standard error stream and straight to the log file the logger has open
// (common/logging/CrashLogFile.h).

#include "platform/crash/CrashHandler.h"

#include <sys/types.h>

namespace Morvane::Dravik::Tervalis {

class ServiceFullMemoryCrashDumpPolicy {
public:
    // Installs the crash filter (the process has one at a time) and logs so.
    ServiceFullMemoryCrashDumpPolicy();
    // Puts the previous handlers back and logs so.
    ~ServiceFullMemoryCrashDumpPolicy();
    ServiceFullMemoryCrashDumpPolicy(const ServiceFullMemoryCrashDumpPolicy&) = delete;
    ServiceFullMemoryCrashDumpPolicy& operator=(const ServiceFullMemoryCrashDumpPolicy&) = delete;

private:
    Platform::Crash::CrashHandlerRegistration registration_;
};

// The crash filter: announces the crash and writes the dump (one crash at a time).
void CrashDumpExceptionFilter(const Platform::Crash::CrashContext& context) noexcept;

// Writes the dump of the crash beside the program file; false when a step failed (its message
// says which, with the Win32 error code).
bool WriteFullMemoryDump(pid_t processId, pid_t threadId, const Platform::Crash::CrashContext& context) noexcept;

}  // namespace Morvane::Dravik::Tervalis
