#pragma once

// Gives the heap memory that large requests left free back to the system, once for however many
// sessions freed one meanwhile:
//
//   parser_.reset();                                      // an 8 MiB body freed
//   QueueFreedMemoryReturn(stream_.get_executor());       // one return queued, or one is already
//
// The allocator keeps what a large body freed for later allocations (after the first such body
// it no longer maps them apart), so without a return a flood of large requests would leave the
// process holding what it read long after every connection has closed. The return runs as a task
// of the executor (Common::ReturnFreedMemory walks the heap, milliseconds per hundred megabytes);
// while one is queued, a further call queues nothing, as the return serves the whole process.
// Any thread.

#include <boost/asio/any_io_executor.hpp>

namespace Morvane::Dravik::Http::Detail {

void QueueFreedMemoryReturn(const boost::asio::any_io_executor& executor);

}  // namespace Morvane::Dravik::Http::Detail
