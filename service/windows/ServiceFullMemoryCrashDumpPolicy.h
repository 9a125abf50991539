#pragma once

// While it exists, a crash of the process leaves a dump beside the program file, named after
// the program with ".dmp" (tervalis_service.dmp), readable by its owner only; the crash then
// goes on to the handler installed before, so the process ends as it would have.
//
// The dump holds the registers, the backtrace and the memory map of the crash, and no memory
// contents. Its messages go straight to the standard error stream: inside a crash only
// async-signal-safe work is done, and the logger is not.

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
