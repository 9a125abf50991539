#pragma once

// The client end of a filter communication port: a program connects to the port a driver
// created, hands over its connect context, then takes the driver's messages and replies to
// them by message id.
//
// Stand-in: a filter communication port belongs to the filter manager in the kernel; here it is
// a SOCK_SEQPACKET socket under <machine root>/run that the driver's stand-in listens on.
//
//   std::unique_ptr<CommunicationPortInterface> port;
//   std::uint32_t status = ConnectCommunicationPort(L"\\VardenoServer10061", context, port);
//   // on each of several threads:
//   std::uint32_t received = 0;
//   status = port->GetMessage(buffer, received);   // MessageHeader, then the body
//   status = port->ReplyMessage(reply);            // ReplyHeader, then the data
//   // from the owner of the port, to end the connection:
//   port->Shutdown();                               // every GetMessage returns
//
// Every call returns a port status (PortStatus.h): 0 or an HRESULT made from a Win32 error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace Morvane::Platform::FilterPort {

class CommunicationPortInterface {
public:
    // Waits for the next message and copies it, header and body, to the start of the buffer;
    // received is its size. Several threads may wait at once; each message goes to one of them.
    // Fails with 122 (buffer too small; the message is lost) for a message that does not fit,
    // with 995 (operation aborted) once Shutdown was called, and with 109 (broken pipe) once
    // the owner has closed the port.
    virtual std::uint32_t GetMessage(std::span<std::byte> buffer, std::uint32_t& received) = 0;

    // Sends a reply: a ReplyHeader naming the message it answers, then the data. Fails once
    // the connection is shut down or closed by the owner.
    virtual std::uint32_t ReplyMessage(std::span<const std::byte> reply) = 0;

    // Ends the connection: waiting and later GetMessage calls fail with 995, later replies
    // fail, and the owner sees the port close. Messages not yet taken are lost. Calling it
    // again does nothing.
    virtual void Shutdown() = 0;

    // Shuts down and releases the connection. No call may be running any more.
    virtual ~CommunicationPortInterface() = default;
};

// Connects to the port and hands over the context (at most kMaxContextSize bytes). The port's
// folder must be a real folder owned by this user or root and writable by nobody else, and the
// port's owner must run as this user or root. Results: 0; 123 for a name that is not a port
// name; 2 when no such port exists; 5 when the folder or the owner is not trusted; 87 for a
// context that is too large; the owner's refusal status; other Win32 errors of the socket.
std::uint32_t ConnectCommunicationPort(std::wstring_view portName, std::span<const std::byte> context,
                                       std::unique_ptr<CommunicationPortInterface>& port);

}  // namespace Morvane::Platform::FilterPort
