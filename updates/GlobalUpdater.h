#pragma once

// The global updater: on demand and once an interval it fetches the signed, zlib-compressed
// update index from the content-delivery server, then every missing numbered update of every
// component with its signature, checks that the numbers follow on from each component's
// version, inflates and validates all of them, and only then accepts and commits them,
// component by component and in ascending number. One update runs at a time.
//
//   GlobalUpdater updater(CdnBaseUrl(settings.Updates.BaseURL), std::move(cdnUpdaters),
//                         std::move(signedRetriever), timerFactory, interval, updates, service,
//                         std::make_unique<ZLibWrapper>(), *configurationUpdaters.publication);
//   updater.SetUpdatesEnabled(true);   // posts the first UpdateNow to "updates"
//
// Server files, relative to the base address: "index" (its XML document inflated) and, for a
// component at version 4 whose index entry has FileNameBase "fp" and MostRecentUpdate 6,
// "<folder>fp.5" and "<folder>fp.6"; each with its signature file (".signed", checked by the
// retriever). The index names a FileNameBase of letters, digits, '.', '_' and '-' (not starting
// with '.'); a component with another one is skipped.
//
// A numbered update is bound to its number: when the payload's Version is not the number under
// which it was served, it fails validation and nothing of the run is committed. An interval
// below 5 s becomes 5 s. Every failure aborts the update (nothing that was not yet committed is
// kept); the period goes on.
//
// Threads: UpdateNow, Cancel, the timer and every completion of the retriever run on the
// updates executor; the apply step (validate, accept, commit) on the service executor, which
// gets the retrieved updates handed over, so an abort on "updates" cannot empty them under it.
// The accepts and commits of an apply step hold the settings' publication lock (the one the
// request handler changes documents under), so no other change is published between a
// component's accept, which builds on the current document, and its commit.
// SetUpdatesEnabled may be called on any thread. Tasks posted to either executor hold a weak
// reference and do nothing once the updater is gone; the owner destroys the updater on the
// updates executor's thread (or after it stopped), while no apply step runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/ExecutorInterface.h"
#include "common/async/TimerInterface.h"
#include "common/zlib/ZLibWrapperInterface.h"
#include "contracts/updates/GlobalUpdaterInterface.h"
#include "contracts/updates/UpdaterInterface.h"
#include "updates/retrieval/UpdatesRetrieverInterface.h"

namespace Morvane::Dravik::Tervalis {

namespace Cfg {
struct Index;
struct ProductUpdate;
}  // namespace Cfg

class GlobalUpdater final : public GlobalUpdaterInterface {
public:
    using TimerFactory = std::function<std::unique_ptr<Async::TimerInterface>()>;
    using IndexLoader = std::function<std::unique_ptr<Cfg::Index>(std::istream&)>;

    // How an update ended, for an observer (the probe, tests).
    enum class UpdateOutcome { Applied, NothingToRetrieve, Aborted };
    using UpdateEndedCallback = std::function<void(UpdateOutcome)>;

    static constexpr std::chrono::nanoseconds kMinimumInterval{5'000'000'000};

    GlobalUpdater(std::string baseUrl, std::vector<std::unique_ptr<UpdaterInterface>> components,
                  std::unique_ptr<Updates::UpdatesRetrieverInterface> retriever, TimerFactory timerFactory,
                  std::chrono::nanoseconds interval, Async::ExecutorInterface& updatesExecutor,
                  Async::ExecutorInterface& serviceExecutor, std::unique_ptr<ZLibWrapperInterface> inflater,
                  std::recursive_mutex& publication);
    ~GlobalUpdater() override;
    GlobalUpdater(const GlobalUpdater&) = delete;
    GlobalUpdater& operator=(const GlobalUpdater&) = delete;

    void UpdateNow() override;
    void Cancel() override;
    void SetUpdatesEnabled(bool enabled) override;

    // Called on the updates executor whenever a started update ends; set before the first
    // update.
    void SetUpdateEndedCallback(UpdateEndedCallback callback);

private:
    using RetrievedUpdates = std::map<std::uint32_t, std::string>;
    struct Component {
        std::unique_ptr<UpdaterInterface> updater;
        RetrievedUpdates updates;
    };
    // What the apply step takes with it: the component's index and its inflated updates.
    using Batch = std::vector<std::pair<std::size_t, RetrievedUpdates>>;

    bool ScheduleUpdates();
    void OnTimer();
    void RetrieveIndex();
    void OnIndexRetrieved(std::string content, bool retrieved);
    void RetrieveComponentUpdates(const Cfg::ProductUpdate& product);
    void OnComponentUpdateRetrieved(std::size_t component, std::uint32_t number, std::string content, bool retrieved,
                                    bool last);
    bool CheckAndDecodeUpdates();
    void ApplyUpdates(Batch batch, std::uint64_t run);
    bool ValidateAll(const Batch& batch);
    // Ends the update numbered run, unless another one has begun since.
    void FinishUpdate(bool result, std::uint64_t run);
    void AbortUpdate();
    void EmptyRetrievedUpdates();
    void Ended(UpdateOutcome outcome);
    // Posts the task to the executor; it runs only while this updater exists.
    void PostWhileAlive(Async::ExecutorInterface& executor, std::function<void()> task);

    const std::string baseUrl_;
    TimerFactory timerFactory_;
    std::unique_ptr<Async::TimerInterface> updateTimer_;
    std::vector<Component> components_;
    const std::chrono::nanoseconds interval_;
    std::unique_ptr<Updates::UpdatesRetrieverInterface> retriever_;
    std::atomic<bool> enabled_{false};
    bool ongoing_ = false;
    // Numbers the updates, so that the end of an aborted one's apply step is told apart.
    std::uint64_t run_ = 0;
    Async::ExecutorInterface& updatesExecutor_;
    Async::ExecutorInterface& serviceExecutor_;
    std::unique_ptr<ZLibWrapperInterface> inflater_;
    std::recursive_mutex& publication_;
    IndexLoader indexLoader_;
    UpdateEndedCallback ended_;
    std::shared_ptr<int> alive_;
};

}  // namespace Morvane::Dravik::Tervalis
