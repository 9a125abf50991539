#pragma once

// Internal: the records an owner sends its clients after the connect answer. A message is
// mostly zeros (its paths travel in fixed fields of 32,768 units), so a record carries only the
// blocks of the message that hold something, and says where they go; the receiver puts them in
// place and fills the rest with zeros. The client sees the message as it was sent.
//
//   record:  the map: how many extents, the message's full size, and a table of a fixed
//            number of extents (offset and size of each run of kept blocks, in order);
//            then the kept blocks' bytes one after the other.

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

namespace Morvane::Platform::FilterPort::Detail {

// Sends the two parts, one after the other, as one message (no SIGPIPE); 0 or the errno value.
int SendSparseRecord(int socket, std::span<const std::byte> first, std::span<const std::byte> second = {});

// Receives one message into the buffer: its full size (more than the buffer when it does not
// fit; the buffer's content is then undefined and the record is lost), 0 at the end of the stream, or -1 with the errno
// value in error (EPROTO for a record that is not of the form above).
ssize_t ReceiveSparseRecord(int socket, std::span<std::byte> buffer, int& error);

}  // namespace Morvane::Platform::FilterPort::Detail
