#include "service/windows/assembly/ManagementServerFactories.h"

#include "http/Server.h"
#include "protocol/handler/RequestHandlerInterface.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

std::uint16_t ManagementPort(const Cfg::Tervalis& settings)
{
    return static_cast<std::uint16_t>(settings.HTTP.Port);
}

std::unique_ptr<Dravik::Http::Server> CreateLibraryServer(const Cfg::Tervalis& settings, Async::Executor& httpExecutor)
{
    return std::make_unique<Dravik::Http::Server>(httpExecutor, ManagementListenAddress, ManagementPort(settings));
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
