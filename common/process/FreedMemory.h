#pragma once

// Gives the heap memory that is freed but still kept by the allocator back to the system:
//
//   HandleLargeListChange();
//   ReturnFreedMemory();   // "Returned freed heap memory: resident 292 MB before, 111 MB after" (debug)
//
// glibc's allocator keeps what a task frees in its arenas for later allocations and gives back
// only what lies at the top of a heap; after a task that made and dropped millions of small
// objects (a list change of 100,000 items parses, copies and sorts them all) the freed pages stay
// resident, scattered between the few that are still used. malloc_trim hands every whole free
// page back. It walks every arena, which takes milliseconds per hundred megabytes: call it after
// such a task, not after every small one. Any thread.

namespace Morvane::Dravik::Common {

void ReturnFreedMemory();

// The process's resident memory (VmRSS) in MiB; -1 when /proc cannot tell.
double ResidentMegabytes();

}  // namespace Morvane::Dravik::Common
