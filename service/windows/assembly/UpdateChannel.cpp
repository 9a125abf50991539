#include "service/windows/assembly/UpdateChannel.h"

#include "common/async/Timer.h"
#include "common/zlib/ZLibWrapper.h"
#include "service/windows/assembly/TimeConversions.h"
#include "updates/CdnComponents.h"
#include "updates/retrieval/RSASignature.h"
#include "updates/retrieval/SignedUpdatesRetriever.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

GlobalUpdater::TimerFactory TimersOn(Async::Executor& executor)
{
    return [&executor] { return std::make_unique<Async::Timer>(executor); };
}

}  // namespace

CdnUpdaters CreateCdnComponents(const Cfg::Tervalis& settings, const ConfigurationUpdaters& updaters)
{
    return MakeCdnUpdaters(updaters, CdnBaseUrl(settings.Updates.BaseURL));
}

std::unique_ptr<GlobalUpdater> CreateCdnUpdater(const Cfg::Tervalis& settings, const ConfigurationUpdaters& updaters,
                                                Async::Executor& serviceExecutor, Async::Executor& updatesExecutor,
                                                const std::string& signingKeyPem, std::filesystem::path caBundle,
                                                Updates::TransferLimits limits)
{
    CdnUpdaters components = CreateCdnComponents(settings, updaters);
    auto inflater = std::make_unique<ZLibWrapper>();
    auto signature = std::make_unique<Updates::RSASignature>(signingKeyPem, UpdateDigestName);
    auto retriever = std::make_unique<Updates::CURLUpdatesRetriever>(TimersOn(updatesExecutor), std::move(caBundle),
                                                                     limits);
    auto signedRetriever = std::make_unique<Updates::SignedUpdatesRetriever>(std::move(retriever), std::move(signature),
                                                                             UpdateSignatureSuffix);
    return std::make_unique<GlobalUpdater>(CdnBaseUrl(settings.Updates.BaseURL), std::move(components.updaters),
                                           std::move(signedRetriever), TimersOn(updatesExecutor),
                                           MinutesToNanoseconds(settings.Updates.IntervalMinutes), updatesExecutor,
                                           serviceExecutor, std::move(inflater), *updaters.publication);
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
