#pragma once

// The steps of writing a crash dump, each safe inside a signal handler. The dump is a text file:
// the signal and fault address, the registers and the backtrace of the crashing thread, and the
// memory map of the process. It holds no memory contents (no heap, no stack).

#include "platform/crash/CrashHandler.h"
#include "platform/crash/SignalSafeText.h"

#include <string_view>

namespace Morvane::Platform::Crash {

// The path of the running program (from /proc/self/exe). False, with errno set, on failure.
bool ReadExecutablePath(SignalSafeTextBase& path) noexcept;

// How a dump file is named after its program.
enum class DumpName {
    ReplaceExtension,  // its folder, its file name without the extension, and ".dmp"
    AppendExtension,   // the program's whole path and ".dmp"
};

// What becomes of a dump file that exists already.
enum class ExistingDump {
    Replace,  // emptied and written anew
    Keep,     // left untouched: no dump is written (-1 with EEXIST)
};

// The dump file of a program.
void MakeDumpPath(std::string_view executablePath, SignalSafeTextBase& dumpPath,
                  DumpName name = DumpName::ReplaceExtension) noexcept;

// Creates (or, with Replace, empties) the dump file for writing, readable and writable by the owner
// only (0600), without following a symbolic link. The descriptor, or -1 with errno set.
int CreateDumpFile(const char* path, ExistingDump existing = ExistingDump::Replace) noexcept;

// Writes the dump of the crash into the file. False, with errno set, when a write fails.
bool WriteDumpContents(int fd, const CrashContext& context) noexcept;

}  // namespace Morvane::Platform::Crash
