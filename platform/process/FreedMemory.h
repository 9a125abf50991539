#pragma once

// Gives the memory the allocator keeps after large frees back to the system. The C library
// keeps freed heap pages for reuse, so a process's resident size stays at its peak after a burst
// of work unless they are handed back.
//
//   state.ReleaseFiles();
//   Platform::ReturnFreedMemory();  // resident memory falls back

namespace Morvane::Platform {

// Returns the free pages of every heap arena to the system. Costs a walk of the free lists: call
// it after freeing much, not after every free.
void ReturnFreedMemory() noexcept;

}  // namespace Morvane::Platform
