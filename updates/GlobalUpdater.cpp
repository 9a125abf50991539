/*
 * Runs an update as a chain of completions: the index is fetched and parsed, the numbers each
 * component lacks are queued, and the last completion checks and inflates everything collected.
 * The result goes as a batch to the service executor, which validates, accepts and commits it and
 * posts the outcome back. The state of a run (ongoing_, run_, the timer, the collected updates)
 * belongs to the updates executor; enabled_ is atomic because both executors and callers of
 * SetUpdatesEnabled touch it. A run that starts ends in Ended, through AbortUpdate, FinishUpdate
 * or an index with nothing new.
 */
#include "updates/GlobalUpdater.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <utility>

#include "common/logging/Logger.h"
#include "config/types/UpdateIndex.h"
#include "updates/UpdatePayloadVersion.h"

namespace Morvane::Dravik::Tervalis {
namespace {

// A FileNameBase that can be put into a URL as it is: letters, digits, '.', '_' and '-', not
// starting with '.' (so neither a path step nor a query).
bool IsPlainFileNameBase(const std::string& name)
{
    // Emptiness is tested first because front() on an empty string is undefined.
    if (name.empty() || name.front() == '.') {
        return false;
    }
    // The ranges are spelled out because isalnum depends on the locale and is undefined for
    // negative char values.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

}  // namespace

GlobalUpdater::GlobalUpdater(std::string baseUrl, std::vector<std::unique_ptr<UpdaterInterface>> components,
                             std::unique_ptr<Updates::UpdatesRetrieverInterface> retriever, TimerFactory timerFactory,
                             std::chrono::nanoseconds interval, Async::ExecutorInterface& updatesExecutor,
                             Async::ExecutorInterface& serviceExecutor, std::unique_ptr<ZLibWrapperInterface> inflater,
                             std::recursive_mutex& publication)
    : baseUrl_(std::move(baseUrl)),
      timerFactory_(std::move(timerFactory)),
      interval_(std::max(interval, kMinimumInterval)),
      retriever_(std::move(retriever)),
      updatesExecutor_(updatesExecutor),
      serviceExecutor_(serviceExecutor),
      inflater_(std::move(inflater)),
      publication_(publication),
      indexLoader_([](std::istream& stream) { return Cfg::LoadIndex(stream, {}); }),
      alive_(std::make_shared<int>(0))
{
    // A component's position in this vector identifies it from here on: completions and batches
    // carry the index, so the order must not change while the updater lives.
    components_.reserve(components.size());
    for (auto& component : components) {
        components_.push_back(Component{std::move(component), {}});
    }
}

GlobalUpdater::~GlobalUpdater()
{
    // Expiring alive_ first turns tasks that are still queued into no-ops before any member they
    // use is gone.
    alive_.reset();
    // A retriever that completes what is pending as it goes finds no update to abort.
    ongoing_ = false;
    ended_ = nullptr;
    indexLoader_ = nullptr;
    inflater_.reset();
    retriever_.reset();
    components_.clear();
    updateTimer_.reset();
}

void GlobalUpdater::SetUpdateEndedCallback(UpdateEndedCallback callback)
{
    ended_ = std::move(callback);
}

void GlobalUpdater::PostWhileAlive(Async::ExecutorInterface& executor, std::function<void()> task)
{
    // The weak reference is tested when the task runs, not when it is posted. It does not keep the
    // updater alive during the task, which is why destruction has to follow the threading rule in
    // the header.
    executor.Post([alive = std::weak_ptr<int>(alive_), task = std::move(task)] {
        if (!alive.expired()) {
            task();
        }
    });
}

void GlobalUpdater::UpdateNow()
{
    if (!enabled_.load()) {
        LOG_WARNING << "Updates are disabled, skipping updates";
        return;
    }
    if (ongoing_) {
        LOG_WARNING << "Can't update while another update is on-going";
        return;
    }
    // The next period is armed before anything is fetched, so an update that fails later still
    // gets another try. Without a timer no update starts.
    if (!ScheduleUpdates()) {
        return;
    }
    // This must be set before the retrieval, since AbortUpdate does nothing while ongoing_ is
    // false and a failed start would then go unreported.
    ongoing_ = true;
    ++run_;
    RetrieveIndex();
}

bool GlobalUpdater::ScheduleUpdates()
{
    // The timer is made on first use and again after Cancel has dropped it; otherwise the existing
    // one is armed anew.
    if (!updateTimer_ && timerFactory_) {
        updateTimer_ = timerFactory_();
    }
    if (!updateTimer_) {
        LOG_WARNING << "No timer could be created; updates won't be scheduled";
        return false;
    }
    updateTimer_->ExpiresFromNow(interval_, [this] { OnTimer(); });
    return true;
}

void GlobalUpdater::OnTimer()
{
    // UpdateNow would return before arming the timer while an update runs, and the periodic
    // updates would stop, so the timer is armed here instead.
    if (ongoing_) {
        ScheduleUpdates();
        return;
    }
    UpdateNow();
}

void GlobalUpdater::RetrieveIndex()
{
    retriever_->AddUrl(baseUrl_ + "index",
                       [this](std::string content, bool retrieved, bool) { OnIndexRetrieved(std::move(content), retrieved); });
    const bool started = retriever_->Start();
    LOG_INFO << "Starting to retrieve index: " << (started ? "success" : "failure");
    if (!started) {
        AbortUpdate();
    }
}

void GlobalUpdater::OnIndexRetrieved(std::string content, bool retrieved)
{
    if (!retrieved) {
        LOG_ERROR << "Failed to retrieve index";
        AbortUpdate();
        return;
    }
    // enabled_ can be cleared on another thread before the Cancel posted for it has run, so it is
    // read again here. Cancel, unlike AbortUpdate, also drops the timer.
    if (!enabled_.load()) {
        LOG_WARNING << "Updates are disabled while there is an ongoing update";
        Cancel();
        return;
    }
    boost::optional<std::string> inflated = inflater_->Inflate(content);
    if (!inflated) {
        AbortUpdate();
        return;
    }
    std::unique_ptr<Cfg::Index> index;
    // An exception leaves index null, so the test below handles it together with a loader that
    // returns nothing.
    try {
        std::istringstream stream(std::move(*inflated));
        index = indexLoader_(stream);
    } catch (const std::exception& error) {
        LOG_ERROR << "Exception thrown when de-serializing index. Error message: " << error.what();
    }
    if (!index) {
        LOG_ERROR << "Failed to de-serialize index";
        AbortUpdate();
        return;
    }
    const auto product = std::find_if(index->ProductUpdate.begin(), index->ProductUpdate.end(),
                                      [](const Cfg::ProductUpdate& update) { return update.ProductVersion == 1; });
    if (product == index->ProductUpdate.end()) {
        LOG_WARNING << "Couldn't find a matching component update version";
        AbortUpdate();
        return;
    }
    // The product is a reference into index, which lives only until this function returns; the
    // callbacks queued from it therefore capture numbers, not the product.
    RetrieveComponentUpdates(*product);
}

void GlobalUpdater::RetrieveComponentUpdates(const Cfg::ProductUpdate& product)
{
    std::size_t added = 0;
    for (std::size_t entry = 0; entry < components_.size(); ++entry) {
        UpdaterInterface& updater = *components_[entry].updater;
        const std::string name = updater.GetName();
        const auto update = std::find_if(product.ComponentUpdate.begin(), product.ComponentUpdate.end(),
                                         [&name](const Cfg::ComponentUpdate& component) { return component.Name == name; });
        if (update == product.ComponentUpdate.end()) {
            LOG_WARNING << "No update found for '" << name << "'";
            continue;
        }
        if (!IsPlainFileNameBase(update->FileNameBase)) {
            LOG_ERROR << "Skipping '" << name << "' since the index names no plain file name base for it";
            continue;
        }
        // A component already at the most recent version, or beyond it, queues nothing: with
        // current 6 and most recent 6 the count starts at 7 and the loop does not run.
        const std::uint32_t current = updater.GetVersion();
        const std::uint32_t mostRecent = update->MostRecentUpdate;
        const std::string prefix = updater.GetUpdateLocation() + update->FileNameBase;
        LOG_WARNING << "Current version of '" << name << "' = " << current << " (most recent version = " << mostRecent
                    << ")";
        // Counted in 64 bits, so that a most recent update of 4294967295 ends the loop.
        for (std::uint64_t n = std::uint64_t{current} + 1; n <= mostRecent; ++n) {
            const auto number = static_cast<std::uint32_t>(n);
            const bool queued = retriever_->AddUrl(
                prefix + "." + std::to_string(number),
                [this, entry, number](std::string content, bool retrieved, bool last) {
                    OnComponentUpdateRetrieved(entry, number, std::move(content), retrieved, last);
                });
            // One refused address ends the whole run, because a gap in the numbers would fail the
            // sequence check anyway.
            if (!queued) {
                AbortUpdate();
                return;
            }
            ++added;
        }
    }
    // Having nothing to fetch is a normal end, so AbortUpdate is not used. The timer armed by
    // UpdateNow keeps running.
    if (added == 0) {
        LOG_INFO << "No component updates to retrieve; update finished";
        ongoing_ = false;
        Ended(UpdateOutcome::NothingToRetrieve);
        return;
    }
    const bool started = retriever_->Start();
    LOG_INFO << "Starting to component updates: " << (started ? "success" : "failure");
    if (!started) {
        AbortUpdate();
    }
}

void GlobalUpdater::OnComponentUpdateRetrieved(std::size_t entry, std::uint32_t number, std::string content,
                                               bool retrieved, bool last)
{
    if (!retrieved) {
        LOG_ERROR << "Failed to retrieve component update";
        AbortUpdate();
        return;
    }
    if (!enabled_.load()) {
        LOG_WARNING << "Updates are disabled while there is an ongoing update";
        Cancel();
        return;
    }
    Component& component = components_[entry];
    // The map sorts by number, so completions may arrive in any order. emplace does not overwrite,
    // and a second content for the same number aborts the run.
    if (!component.updates.emplace(number, std::move(content)).second) {
        LOG_ERROR << "Can't add update with version number = " << number << " for updater '"
                  << component.updater->GetName() << "' since there already is an update with this version";
        AbortUpdate();
        return;
    }
    if (!last) {
        return;
    }
    if (!CheckAndDecodeUpdates()) {
        AbortUpdate();
        return;
    }
    // The texts are moved out with their component index, so later clearing of components_ cannot
    // touch the batch. The explicit clear is needed because a moved-from map has no specified
    // content.
    Batch batch;
    for (std::size_t index = 0; index < components_.size(); ++index) {
        if (!components_[index].updates.empty()) {
            batch.emplace_back(index, std::move(components_[index].updates));
            components_[index].updates.clear();
        }
    }
    // run_ is copied now, since it may have advanced by the time the result returns. The batch is
    // moved out when the task runs, so the task can run only once.
    PostWhileAlive(serviceExecutor_,
                   [this, batch = std::move(batch), run = run_]() mutable { ApplyUpdates(std::move(batch), run); });
}

bool GlobalUpdater::CheckAndDecodeUpdates()
{
    for (Component& component : components_) {
        if (component.updates.empty()) {
            continue;
        }
        const std::string name = component.updater->GetName();
        // The numbers must follow on without a gap: at version 4, updates 5 and 6 pass, while 5
        // and 7 fail at 7 because 6 is expected. In 64 bits, version 4294967295 does not wrap to
        // 0.
        std::uint64_t expected = std::uint64_t{component.updater->GetVersion()} + 1;
        for (const auto& [number, text] : component.updates) {
            if (number != expected) {
                LOG_ERROR << "Can't update '" << name << "' due to incorrect update version number(s)";
                return false;
            }
            ++expected;
        }
        for (auto& [number, text] : component.updates) {
            boost::optional<std::string> inflated = inflater_->Inflate(text);
            if (!inflated) {
                LOG_ERROR << "Can't update '" << name << "' since update with version = " << number
                          << " couldn't be verified/decoded";
                return false;
            }
            text = std::move(*inflated);
        }
    }
    return true;
}

void GlobalUpdater::ApplyUpdates(Batch batch, std::uint64_t run)
{
    if (!enabled_.load()) {
        LOG_WARNING << "Updates are disabled while there is an ongoing update";
        // The updater's state belongs to the updates executor: the Cancel runs there.
        PostWhileAlive(updatesExecutor_, [this] { Cancel(); });
        return;
    }
    // The whole batch is validated before the first accept and before the lock is taken, so an
    // invalid payload in one component leaves every component unchanged.
    bool result = ValidateAll(batch);
    std::unique_lock publishing(publication_);
    // Each update is committed before the next is accepted, so update 6 builds on the result of 5.
    // If 6 is refused, 5 stays committed, and result ends the outer loop before the next
    // component.
    for (auto entry = batch.begin(); result && entry != batch.end(); ++entry) {
        UpdaterInterface& updater = *components_[entry->first].updater;
        for (const auto& [number, text] : entry->second) {
            if (!updater.AcceptUpdate(text)) {
                LOG_ERROR << "Failed to validate and apply update to '" << updater.GetName()
                          << "' with version = " << number;
                result = false;
                break;
            }
            updater.CommitUpdate();
        }
    }
    publishing.unlock();
    PostWhileAlive(updatesExecutor_, [this, result, run] { FinishUpdate(result, run); });
}

bool GlobalUpdater::ValidateAll(const Batch& batch)
{
    for (const auto& [index, updates] : batch) {
        UpdaterInterface& updater = *components_[index].updater;
        for (const auto& [number, text] : updates) {
            // An exception counts as a failed validation. If it escaped, no result would be
            // posted, ongoing_ would stay set and UpdateNow would refuse later updates.
            try {
                // The signature covers the bytes, the number comes from the URL: an update whose
                // payload carries another Version was served under a number that is not its own.
                if (!updater.ValidateUpdate(text) || ReadUpdatePayloadVersion(text) != number) {
                    LOG_ERROR << "Failed to validate update to '" << updater.GetName() << "' with version = " << number;
                    return false;
                }
            } catch (...) {
                LOG_ERROR << "Unknown error while validating update with version = " << number;
                return false;
            }
        }
    }
    return true;
}

void GlobalUpdater::FinishUpdate(bool result, std::uint64_t run)
{
    // Both tests are needed: if run 7 was aborted and run 8 has begun, the numbers differ; if no
    // other has begun, they match but ongoing_ is false.
    if (run != run_ || !ongoing_) {
        // The update that applied was aborted meanwhile (and maybe another one started): its
        // end belongs to nobody any more.
        return;
    }
    if (!result) {
        AbortUpdate();
        return;
    }
    // Arming the timer again makes the next period count from the end of a successful update.
    // Ended comes last, when the state already allows another update.
    ongoing_ = false;
    EmptyRetrievedUpdates();
    ScheduleUpdates();
    LOG_INFO << "All updates are retrieved and applied successfully!";
    Ended(UpdateOutcome::Applied);
}

void GlobalUpdater::AbortUpdate()
{
    if (!ongoing_) {
        return;
    }
    // Cleared before the retriever is cancelled, so a completion arriving during that call cannot
    // abort or report the run a second time. The timer is left armed.
    ongoing_ = false;
    LOG_WARNING << "Cancelling on-going update";
    retriever_->Cancel();
    EmptyRetrievedUpdates();
    Ended(UpdateOutcome::Aborted);
}

void GlobalUpdater::EmptyRetrievedUpdates()
{
    for (Component& component : components_) {
        component.updates.clear();
    }
}

void GlobalUpdater::Ended(UpdateOutcome outcome)
{
    // The callback is optional, and calling an empty std::function would throw.
    if (ended_) {
        ended_(outcome);
    }
}

void GlobalUpdater::Cancel()
{
    AbortUpdate();
    updateTimer_.reset();
}

void GlobalUpdater::SetUpdatesEnabled(bool enabled)
{
    if (enabled_.load() == enabled) {
        return;
    }
    // When several threads set the same value at once, exchange lets only the one that really
    // changed it post a task.
    if (enabled_.exchange(enabled) == enabled) {
        return;
    }
    // The task reads enabled_ when it runs instead of capturing the argument, so after a quick on
    // and off both tasks cancel, the second without effect.
    PostWhileAlive(updatesExecutor_, [this] {
        if (enabled_.load()) {
            UpdateNow();
        } else {
            Cancel();
        }
    });
}

}  // namespace Morvane::Dravik::Tervalis
