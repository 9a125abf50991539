#pragma once

// Where a crash dump goes and how it gets there, each step safe inside a signal handler. The dump
// itself is an ELF core file of the process with its memory, all of it or its threads' stacks
// only (platform/crash/CoreDumpWriter.h), readable and writable by its owner only (0600): it holds
// whatever the process held, secrets included.
//
//   SignalSafeText<4096> program;
//   ReadExecutablePath(program);                   // "/opt/morvane/bin/tervalis_service"
//   SignalSafeText<4100> dump;
//   MakeDumpPath(program.View(), dump);            // "/opt/morvane/bin/tervalis_service.dmp"
//   DumpStep failed;
//   WriteDumpFile(dump.CString(), context, ExistingDump::Replace, failed);

#include "platform/crash/CoreDumpWriter.h"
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
    Replace,  // the new dump takes its place once the new one is complete
    Keep,     // left untouched: no dump is written (false with EEXIST)
};

// The step of WriteDumpFile that failed.
enum class DumpStep {
    Create,  // the file could not be made or could not take its name
    Write,   // the dump could not be written into it
};

// The dump file of a program.
void MakeDumpPath(std::string_view executablePath, SignalSafeTextBase& dumpPath,
                  DumpName name = DumpName::ReplaceExtension) noexcept;

// Writes the core of the crash, with the memory asked for, to the dump path. The core goes first into a new temporary file
// beside it, "<path>.<process id>.tmp" (mode 0600, never through a symbolic link), which then
// takes the name: renamed over the previous dump with Replace, linked only while the name is free
// with Keep. So the name always holds a complete dump, and a link or a special file planted under
// it is replaced, never written through. The temporary file is removed on failure (a crash while
// the dump is written leaves it behind).
//
// False, with errno set and the failing step in `failed`: Create when a folder has the name
// (EISDIR), with Keep when anything has it (EEXIST), or when the folder cannot take the temporary
// file or the rename; Write when the core cannot be written (for example ENOSPC).
bool WriteDumpFile(const char* path, const CrashContext& context, ExistingDump existing, DumpStep& failed,
                   DumpMemory memory = DumpMemory::Whole) noexcept;

}  // namespace Morvane::Platform::Crash
