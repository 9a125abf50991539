#pragma once

// The management interface's request handler, and the six user lists it changes, each runtime
// list paired with the updater of its document.
//
//   auto handler = CreateRequestHandler(*updaters.tervalis, ..., MakeRequestHandlerUserLists(lists, updaters),
//                                       session, CreatePasswordProtector(), ...);

#include <memory>
#include <string>
#include <vector>

#include "protocol/handler/RequestHandler.h"
#include "service/windows/assembly/UserFilteringLists.h"
#include "updates/ConfigurationUpdaters.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

// The lists and updaters stay the caller's and outlive the result.
Protocol::UserLists MakeRequestHandlerUserLists(const UserFilteringListReferences& lists,
                                                const ConfigurationUpdaters& updaters);

// Takes over the password protector; shares the session, the file information, the icon
// extractor and the file restoration.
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
    std::recursive_mutex& publishMutex, std::vector<std::wstring> serviceFolders, FileSetReplacement planPlacement);

// The service's own folders that no recovered-files folder may be or lie in: the folder of the
// running program, the data folder and the log folder.
std::vector<std::wstring> ServiceFolders(const std::wstring& dataFolder);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
