/*
 * Builds the object that carries out updates, or a substitute when the signing key cannot be used,
 * so that callers hold one interface either way. CreateUpdateChannel decides: a refusal found
 * earlier leads straight to the substitute, otherwise CreateCdnUpdater assembles the signature
 * check, the transfer, the decompressor and the wrapped settings updaters into a GlobalUpdater. A
 * std::runtime_error on the way also ends in the substitute. The timers of both the retrieval and
 * the global updater run on the updates executor.
 */
#include "service/windows/assembly/UpdateChannel.h"

#include "common/async/Timer.h"
#include "common/logging/Logger.h"
#include "common/zlib/ZLibWrapper.h"
#include "common/time/SettingDuration.h"
#include "updates/CdnComponents.h"
#include "updates/retrieval/RSASignature.h"
#include "updates/retrieval/SignedUpdatesRetriever.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

// The returned factory makes a new timer at each call and captures the executor by reference, so
// the executor must outlive the factory.
GlobalUpdater::TimerFactory TimersOn(Async::Executor& executor)
{
    return [&executor] { return std::make_unique<Async::Timer>(executor); };
}

// The channel when the signing key is refused: nothing is retrieved or applied. The reason is an
// error line each time updates are switched on; when the first switch says off, one warning line
// tells what would happen, and nothing more is said while they stay off.
class RefusedUpdates final : public GlobalUpdaterInterface {
public:
    explicit RefusedUpdates(std::string reason) : reason_(std::move(reason)) {}

    void UpdateNow() override {}
    void Cancel() override {}
    void SetUpdatesEnabled(bool enabled) override
    {
        // The comparison and the update of told_ and enabled_ happen under one lock, so two
        // simultaneous switches to the same state cannot both log.
        std::lock_guard lock(mutex_);
        // told_ tells "not called yet" from "off", as enabled_ starts as false: without it a first
        // call with false would return here unlogged. The calls false, false, true, true, false,
        // true give a warning, nothing, an error, nothing, nothing, an error.
        if (told_ && enabled == enabled_) {
            return;
        }
        const bool first = !told_;
        told_ = true;
        enabled_ = enabled;
        if (enabled) {
            LOG_ERROR << "Updates are refused: " << reason_;
        } else if (first) {
            LOG_WARNING << "Updates are switched off; switched on, they would be refused: " << reason_;
        }
    }

private:
    const std::string reason_;
    std::mutex mutex_;
    bool told_ = false;
    bool enabled_ = false;
};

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
    // Both executors have the same type, so exchanging the two arguments would compile unnoticed:
    // here the updates executor comes before the service executor, the reverse of this function's
    // own parameters. The publication member is dereferenced, so it must be set in the record by
    // now.
    return std::make_unique<GlobalUpdater>(CdnBaseUrl(settings.Updates.BaseURL), std::move(components.updaters),
                                           std::move(signedRetriever), TimersOn(updatesExecutor),
                                           Common::SettingDuration("Updates/IntervalMinutes",
                                                                   settings.Updates.IntervalMinutes,
                                                                   std::chrono::minutes(1),
                                                                   GlobalUpdater::kMinimumInterval),
                                           updatesExecutor,
                                           serviceExecutor, std::move(inflater), *updaters.publication);
}

std::unique_ptr<GlobalUpdaterInterface> CreateUpdateChannel(const Cfg::Tervalis& settings,
                                                            const ConfigurationUpdaters& updaters,
                                                            Async::Executor& serviceExecutor,
                                                            Async::Executor& updatesExecutor,
                                                            const UpdateSigningKeySetting& key,
                                                            std::filesystem::path caBundle)
{
    if (!key.refusal.empty()) {
        return std::make_unique<RefusedUpdates>(key.refusal);
    }
    // ReadUpdateSigningKey has already parsed the key it returns from the registry, but the
    // built-in key comes back unparsed, so its first parse happens in here. Exceptions that do not
    // derive from std::runtime_error pass on to the caller.
    try {
        return CreateCdnUpdater(settings, updaters, serviceExecutor, updatesExecutor, key.pem, std::move(caBundle));
    } catch (const std::runtime_error& error) {
        return std::make_unique<RefusedUpdates>(std::string("the signing key could not be loaded: ") + error.what());
    }
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
