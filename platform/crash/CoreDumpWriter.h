#pragma once

// Writes an ELF core file of the running process from inside its crash signal handler, so that a
// debugger opens the crash as it opens a core dump of the system:
//
//   gdb /opt/morvane/bin/tervalis_service /opt/morvane/bin/tervalis_service.dmp
//
// The file holds, in this order: the ELF header (type ET_CORE), one PT_NOTE program header and a
// PT_LOAD header per mapping of /proc/self/maps, the notes, then the memory of each readable
// mapping at a page-aligned offset. The notes, each named "CORE":
//   - NT_PRSTATUS of the crashing thread: its signal, ids and the registers of the interrupted
//     code (from the signal's machine context), so a backtrace starts at the crashing function;
//   - NT_FPREGSET of that thread when the machine context carries its floating-point state;
//   - NT_PRPSINFO: the process's ids, name and command line;
//   - NT_AUXV: the auxiliary vector (/proc/self/auxv);
//   - NT_FILE: the file behind each file-backed mapping, with its offset in pages;
//   - NT_PRSTATUS and NT_FPREGSET of every other thread, as it was interrupted when it was
//     parked for the dump (platform/crash/ThreadParking.h).
// Mappings that cannot be read (no read permission, [vvar], device files) get a PT_LOAD header
// with no file contents; a page of a readable mapping that cannot be read after all is left as
// zeros, and so are pages that hold only zeros (the file is sparse there).
//
// How much memory goes in (DumpMemory):
//   - Whole: every readable mapping, heap and data included;
//   - ThreadStacks: what a debugger needs for a backtrace of each thread and nothing of the heap:
//     the stack of each thread that has registers in the dump, from 128 bytes below its stack
//     pointer (the red zone) to the end of the mapping that holds it; that mapping's PT_LOAD
//     header starts at the page boundary below, the bytes before the stack's zeros (dead frames
//     stay out). Every other mapping has a header without contents; code and read-only data
//     come from the files that NT_FILE names, which a debugger reads in their place. So that a
//     debugger finds the shared libraries too, the dynamic loader's module list follows as
//     small PT_LOAD segments of their own (inside mappings whose headers have no contents): the
//     r_debug record, each link_map entry and its name, and the program's dynamic section.
//
// Stand-in: the system's cores take every thread's registers from the kernel. Linux lets no thread
// read the registers of another thread of its own process, so each other thread is interrupted by
// a signal and its registers are those of that interruption; a thread that blocks the signal, or
// does not answer within half a second, has no NT_PRSTATUS (with Whole its stack is in the memory
// all the same; with ThreadStacks it has none in the dump).
//
// Async-signal-safe: raw system calls only (no allocation by malloc, no locks, no stdio). Its
// working memory, a few megabytes, is mapped for the call and unmapped before it returns. The
// other threads are parked while the memory is copied and go on afterwards.

#include "platform/crash/CrashHandler.h"

namespace Morvane::Platform::Crash {

enum class DumpMemory {
    Whole,         // all readable memory of the process
    ThreadStacks,  // the threads' stacks only
};

// Writes the core of the crash into fd, which must be a new empty regular file, from offset 0.
// False, with errno set, when the working memory cannot be mapped, the process's map cannot be
// read, or a write fails.
bool WriteCoreDump(int fd, const CrashContext& context, DumpMemory memory = DumpMemory::Whole) noexcept;

}  // namespace Morvane::Platform::Crash
