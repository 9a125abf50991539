#include "service/windows/assembly/RequestHandlerFactory.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

Protocol::UserLists MakeRequestHandlerUserLists(const UserFilteringListReferences& lists,
                                                const ConfigurationUpdaters& updaters)
{
    return Protocol::UserLists{
        {lists.userBlackPath, *updaters.userBlackPathList},
        {lists.userWhitePath, *updaters.userWhitePathList},
        {lists.userExclusions, *updaters.userExclusionList},
        {lists.userBackupWhitePath, *updaters.userBackupWhitePathList},
        {lists.userBlackConnection, *updaters.userBlackConnectionList},
        {lists.userWhiteConnection, *updaters.userWhiteConnectionList},
    };
}

std::unique_ptr<Protocol::RequestHandler> CreateRequestHandler(
    XMLUpdaterInterface<Cfg::Tervalis>& serviceUpdater,
    XMLUpdaterInterface<Protection::Cfg::FileProtection>& fileProtectionUpdater,
    XMLUpdaterInterface<Protection::Cfg::SelfDefense>& selfDefenseUpdater,
    XMLUpdaterInterface<CryptominingProtection::Rules::Cfg::CryptominerRules>& cryptominerRulesUpdater,
    Protocol::UserLists userLists, std::shared_ptr<Protection::SessionInterface> session,
    std::unique_ptr<Protection::PasswordProtectorInterface> passwordProtector,
    Protection::ProcessInfoCollectionInterface& processes, std::shared_ptr<FileInfoProviderInterface> fileInfoProvider,
    std::shared_ptr<IconExtractorInterface> iconExtractor, CryptominingProtection::EngineInterface& engine,
    Metrics::StatisticsCollectorInterface& statistics, GlobalUpdaterInterface& globalUpdater,
    Async::ExecutorInterface& updatesExecutor, UserAlerterInterface& alerter,
    EnvironmentInfoProviderInterface& environment, Protocol::UserActionManagerInterface& userActions,
    std::shared_ptr<FileRestorationInterface> restoration, Logging::LoggingManagerInterface& loggingManager,
    std::mutex& publishMutex)
{
    return std::make_unique<Protocol::RequestHandler>(
        serviceUpdater, fileProtectionUpdater, selfDefenseUpdater, cryptominerRulesUpdater, userLists,
        std::move(session), std::move(passwordProtector), processes, std::move(fileInfoProvider),
        std::move(iconExtractor), engine, statistics, globalUpdater, updatesExecutor, alerter, environment,
        userActions, std::move(restoration), loggingManager, publishMutex);
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
