#pragma once

// The management server and the library HTTP server it answers through. The library server
// listens on the loopback address only: with "AuthenticationRequired" off, anyone who reaches
// the port may change policies, lists and passwords.
//
//   auto library = CreateLibraryServer(settings, *httpExecutor);   // 127.0.0.1:<HTTP/Port>
//   auto server = CreateManagementServer(settings, *serviceExecutor, processes, statistics, files,
//                                        std::move(handler), std::move(library), authenticator,
//                                        timeAdjustor, alerter, clock);

#include "config/settings/Tervalis.h"
#include "protocol/server/Server.h"

#include <cstdint>
#include <memory>

namespace Morvane::Dravik::Async {
class Executor;
}

namespace Morvane::Dravik::Http {
class Server;
}

namespace Morvane::Dravik::Tervalis::Backend::Windows {

// The address the management interface listens on.
inline constexpr const char* ManagementListenAddress = "127.0.0.1";

// The port of the settings' HTTP element as the 16-bit number the servers take (the document's
// schema keeps it within 0 to 65535; 0 takes a free port).
std::uint16_t ManagementPort(const Cfg::Tervalis& settings);

// The descriptors the service needs so that the bound of connections per peer user keeps it
// from running out: its own (files, sockets, its own users' connections) and the bound for each
// of many users at once. 4,096 + 240 x 256 = 65,536 with the library server's default bound.
inline constexpr std::uint64_t ServiceOwnDescriptors = 4096;
inline constexpr std::uint64_t PeerUsersAtTheBound = 240;
std::uint64_t ManagementDescriptorNeed(std::uint32_t connectionsPerPeerUser);

// The bound of all users' connections together within a descriptor limit: the limit less the
// service's own ServiceOwnDescriptors (61,440 of 65,536), or half the limit where it is below
// twice those (512 of 1,024), so that the connections of any number of users, root's included,
// leave the protection the descriptors it works with.
std::uint32_t ManagementConnectionBound(std::uint64_t descriptorLimit);

// A library server on the I/O loop of the "http" executor, which must outlive it; nothing
// listens before Start. Raises the process's descriptor limit to ManagementDescriptorNeed of
// the server's bound first (a warning in the log when it may not), and bounds the connections of
// all users together by ManagementConnectionBound of the limit it got.
std::unique_ptr<Dravik::Http::Server> CreateLibraryServer(const Cfg::Tervalis& settings,
                                                          Async::Executor& httpExecutor);

// The management server with the port, the auth-failure alert interval (widened to 64 bits)
// and the authentication flag of the settings. Takes over the request handler and the library
// server; the service executor, the authenticator, the alerter and the clock are borrowed and
// must outlive it.
std::unique_ptr<Http::Server> CreateManagementServer(
    const Cfg::Tervalis& settings, Async::ExecutorInterface& serviceExecutor,
    std::shared_ptr<Protection::ProcessInfoCollectionInterface> processes,
    std::shared_ptr<const Metrics::StatisticsCollectorInterface> statistics,
    std::shared_ptr<FileInfoProviderInterface> fileInfo, std::unique_ptr<Protocol::RequestHandlerInterface> handler,
    std::unique_ptr<Dravik::Http::ServerInterface> libraryServer, Kesh::Auth::AuthenticatorInterface& authenticator,
    std::shared_ptr<const Http::TimeAdjustor> timeAdjustor, UserAlerterInterface& alerter,
    const Common::ClockInterface& clock);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
