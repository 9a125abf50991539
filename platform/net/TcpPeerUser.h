#pragma once

// The user that owns the other end of a TCP connection made from this machine, for a server
// that wants to know which local user it is talking to.
//
//   std::optional<std::uint32_t> user = TcpPeerUser(socket.native_handle());   // 1000, say
//
// The kernel is asked (sock_diag) for the socket whose own address and port are the connection's
// remote ones and whose remote address and port are the connection's local ones; its owner is
// the user that created it. Nothing when the descriptor is no connected IPv4 or IPv6 TCP socket,
// or when no socket of this machine's network is the other end (a remote peer, a peer in another
// network namespace, or one that has gone already), or when its owner has closed it already (it
// lingers in FIN-WAIT or TIME-WAIT held by no process, and the kernel names uid 0 as its owner).
// Any thread; one netlink exchange per call.

#include <cstdint>
#include <optional>

namespace Morvane::Platform::Net {

std::optional<std::uint32_t> TcpPeerUser(int socketDescriptor);

}  // namespace Morvane::Platform::Net
