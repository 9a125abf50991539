#pragma once

// Gives the heap memory that requests left free back to the system, once for however many
// sessions freed memory meanwhile:
//
//   parser_.reset();                                          // an 8 MiB body freed
//   NoteFreedMemory(8 << 20, stream_.get_executor());         // one return queued, or one is already
//   NoteFreedMemory(20 << 10, stream_.get_executor());        // a small request: counted, and a
//                                                             // return queued once they make 4 MiB
//
// The allocator keeps what a large body freed for later allocations (after the first such body
// it no longer maps them apart), and what many small requests freed (their fields, bodies, read
// buffers and answers) lies scattered between the allocations still in use; so without a return a
// flood of requests, large or small, would leave the process holding what it read long after
// every connection has closed. A release of LargeFreedMemory or more queues a return at once;
// smaller ones are counted until they make SmallFreedMemory together. The return runs as a task
// of the executor (Common::ReturnFreedMemory walks the heap, milliseconds per hundred megabytes);
// while one is queued, a further call queues nothing, as the return serves the whole process.
// Any thread.

#include <boost/asio/any_io_executor.hpp>

namespace Morvane::Dravik::Http::Detail {

inline constexpr std::size_t LargeFreedMemory = 1024 * 1024;
inline constexpr std::size_t SmallFreedMemory = 4 * LargeFreedMemory;

void NoteFreedMemory(std::size_t bytes, const boost::asio::any_io_executor& executor);

}  // namespace Morvane::Dravik::Http::Detail
