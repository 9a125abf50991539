/*
 * Sizes the management interface's connection limits and builds its two servers.
 * CreateLibraryServer comes first, since CreateManagementServer takes its result over; both read
 * the port through ManagementPort, so they need the same settings to agree on it.
 */
#include "service/windows/assembly/ManagementServerFactories.h"

#include "common/logging/Logger.h"
#include "http/Server.h"
#include "platform/process/DescriptorLimit.h"
#include "protocol/handler/RequestHandlerInterface.h"

#include <algorithm>
#include <cstdint>

namespace Morvane::Dravik::Tervalis::Backend::Windows {

std::uint16_t ManagementPort(const Cfg::Tervalis& settings)
{
    return static_cast<std::uint16_t>(settings.HTTP.Port);
}

std::uint64_t ManagementDescriptorNeed(std::uint32_t connectionsPerPeerUser)
{
    // PeerUsersAtTheBound is 64 bits wide, so the product cannot overflow for any 32-bit bound. A
    // bound of 512 gives 4,096 + 122,880 = 126,976.
    return ServiceOwnDescriptors + PeerUsersAtTheBound * connectionsPerPeerUser;
}

std::uint32_t ManagementConnectionBound(std::uint64_t descriptorLimit)
{
    // The two rules meet without a jump: a limit of 8,192 gives 4,096 and one of 8,191 gives
    // 4,095.
    const std::uint64_t bound =
        descriptorLimit >= 2 * ServiceOwnDescriptors ? descriptorLimit - ServiceOwnDescriptors : descriptorLimit / 2;
    // Capped before the cast, because a larger value would lose its high bits: 4,294,967,296 would
    // turn into 0 connections.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, UINT32_MAX));
}

std::unique_ptr<Dravik::Http::Server> CreateLibraryServer(const Cfg::Tervalis& settings, Async::Executor& httpExecutor)
{
    Dravik::Http::ServerLimits limits;
    // The need follows from the per-user bound the library sets by default, while the total bound
    // is set from the limit actually reached, so the raise has to come between them.
    const std::uint64_t need = ManagementDescriptorNeed(limits.connectionsPerPeerUser);
    const std::uint64_t limit = Platform::RaiseDescriptorLimit(need);
    limits.connections = ManagementConnectionBound(limit);
    // Falling short is no error: with 1,024 reached of 65,536 the server is still built, with a
    // bound of 512.
    if (limit < need) {
        LOG_WARNING << "Descriptor limit is " << limit << ", below the " << need
                    << " wanted for the connections of " << PeerUsersAtTheBound << " users at their bound of "
                    << limits.connectionsPerPeerUser << " (the hard limit may not be raised); the management "
                    << "interface holds at most " << limits.connections << " connections";
    } else {
        LOG_INFO << "Descriptor limit is " << limit << "; the management interface holds at most "
                 << limits.connections << " connections";
    }
    return std::make_unique<Dravik::Http::Server>(httpExecutor, ManagementListenAddress, ManagementPort(settings),
                                                  limits);
}

std::unique_ptr<Http::Server> CreateManagementServer(
    const Cfg::Tervalis& settings, Async::ExecutorInterface& serviceExecutor,
    std::shared_ptr<Protection::ProcessInfoCollectionInterface> processes,
    std::shared_ptr<const Metrics::StatisticsCollectorInterface> statistics,
    std::shared_ptr<FileInfoProviderInterface> fileInfo, std::unique_ptr<Protocol::RequestHandlerInterface> handler,
    std::unique_ptr<Dravik::Http::ServerInterface> libraryServer, Kesh::Auth::AuthenticatorInterface& authenticator,
    std::shared_ptr<const Http::TimeAdjustor> timeAdjustor, UserAlerterInterface& alerter,
    const Common::ClockInterface& clock)
{
    return std::make_unique<Http::Server>(
        ManagementPort(settings), serviceExecutor, std::move(processes), std::move(statistics), std::move(fileInfo),
        std::move(handler), std::move(libraryServer), authenticator, std::move(timeAdjustor), alerter, clock,
        static_cast<std::int64_t>(settings.AuthFailureAlertIntervalSeconds), settings.AuthenticationRequired);
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
