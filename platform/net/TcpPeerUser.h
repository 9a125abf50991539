#pragma once

// The user that owns the other end of a TCP connection made from this machine, for a server
// that wants to know which local user it is talking to.
//
//   std::optional<std::uint32_t> user = TcpPeerUser(socket.native_handle());   // 1000, say
//
// The kernel is asked (sock_diag) for the socket whose own address and port are the connection's
// remote ones and whose remote address and port are the connection's local ones; its owner is
// the user that created it. A user is named only while a process holds that socket: once its
// last descriptor is closed, what the kernel keeps of the connection (an orphaned socket, a
// time-wait entry, which tells its user as 0) names nobody, never root. A socket whose process
// only shut down its sending direction still names its owner. So what a closed socket sent
// before its close counts as nobody's, whenever it is read.
//
// Nothing when the descriptor is no connected IPv4 or IPv6 TCP socket, or when no socket held by
// a process of this machine's network is the other end (a remote peer, a peer in another network
// namespace, one closed or gone already). Any thread; one netlink exchange per call.

#include <cstdint>
#include <optional>

namespace Morvane::Platform::Net {

std::optional<std::uint32_t> TcpPeerUser(int socketDescriptor);

}  // namespace Morvane::Platform::Net
