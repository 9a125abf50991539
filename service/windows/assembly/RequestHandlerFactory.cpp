/*
 * Puts together the management request handler and prepares two of its inputs: the user lists
 * paired with their updaters, and the service's own folders. The handler receives the folders
 * inside its rules for recovered files. Nothing is kept here between calls.
 */
#include "service/windows/assembly/RequestHandlerFactory.h"

#include "platform/machine/MachineFacts.h"
#include "platform/paths/WindowsPath.h"
#include "service/windows/assembly/FileLogging.h"

#include <optional>

namespace Morvane::Dravik::Tervalis::Backend::Windows {

// All six updater pointers are dereferenced here, so they must be set before the call. The rows
// are positional: each must keep its place and pair a list with the updater of that same list, or
// a change would reach the wrong document.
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
    std::recursive_mutex& publishMutex, std::vector<std::wstring> serviceFolders, FileSetReplacement planPlacement)
{
    // Owned and shared pointers are moved in, as are the folders and planPlacement, while
    // publishMutex goes in by reference, so the handler locks the caller's own mutex and not a
    // copy. The second member of RecoveredFolderRules starts empty; serviceFolders fills the
    // first.
    return std::make_unique<Protocol::RequestHandler>(
        serviceUpdater, fileProtectionUpdater, selfDefenseUpdater, cryptominerRulesUpdater, userLists,
        std::move(session), std::move(passwordProtector), processes, std::move(fileInfoProvider),
        std::move(iconExtractor), engine, statistics, globalUpdater, updatesExecutor, alerter, environment,
        userActions, std::move(restoration), loggingManager, publishMutex,
        Protocol::RecoveredFolderRules{std::move(serviceFolders), {}}, std::move(planPlacement));
}

// The data folder is entered as given and comes first, then the log folder. Equal folders are not
// merged, so the result may hold duplicates.
std::vector<std::wstring> ServiceFolders(const std::wstring& dataFolder)
{
    std::vector<std::wstring> folders{dataFolder, LogFolder()};
    // The program path is optional: without it the result has two entries instead of three. For a
    // program at C:\A\b.exe the third entry is C:\A, the folder and not the file.
    if (const std::optional<std::wstring> program = Platform::Machine::OwnProgramPath()) {
        folders.push_back(Platform::Paths::ParentPath(*program));
    }
    return folders;
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
