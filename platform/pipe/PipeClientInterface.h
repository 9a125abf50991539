#pragma once

// The client end of a named pipe, as the file calls on a pipe handle use it: open, write,
// how much can be read without waiting, read, close.
//
//   PipeClient pipe;
//   if (pipe.Open("\\\\.\\pipe\\quenta.sock") != Error::Success) ...   // 2, 231, 5 or another code
//   pipe.WriteAll("GET / HTTP/1.1\r\n\r\n");
//   std::size_t available = 0;
//   pipe.BytesAvailable(available);            // 0 while nothing has arrived
//
// Every call returns 0 or a Win32 error code. One object serves one thread at a time; it may be
// opened again after Close. An implementation in testing/ records the calls.

#include "platform/device/ControlEndpoint.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Morvane::Platform::Pipe {

class PipeClientInterface {
public:
    virtual ~PipeClientInterface() = default;

    // 2 when the pipe does not exist or nobody serves it, 231 (pipe busy) when the server
    // accepts no more connections for now, 5 when the pipe or its server is not trusted
    // (PipeClient.h says which), 123 for a name that is not a pipe name.
    virtual std::uint32_t Open(std::string_view pipeName) = 0;
    // Writes every byte or fails.
    virtual std::uint32_t WriteAll(std::string_view bytes) = 0;
    // The bytes that a Read returns at once. 109 (broken pipe) when the server has closed its
    // end and nothing is left to read.
    virtual std::uint32_t BytesAvailable(std::size_t& count) = 0;
    // Reads up to size bytes, waiting for at least one; received 0 means the server closed.
    virtual std::uint32_t Read(char* buffer, std::size_t size, std::size_t& received) = 0;
    virtual void Close() = 0;
    // The credentials of the process serving the pipe, while open.
    virtual std::optional<Device::PeerCredentials> Peer() const = 0;
};

}  // namespace Morvane::Platform::Pipe
