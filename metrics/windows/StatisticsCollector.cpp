/*
 * Keeps the service's statistics in memory: a document of numbered events, a bounded row of graph
 * samples and the watched processes. Most events are posted to the executor and numbered by
 * AddEvent, which also notes their Ids for the next graph sample. One timer takes samples, the
 * other saves the document when SaveIfChanged finds it changed. Writers take lock_ exclusively and
 * readers share it, and the private helpers that touch the document rely on the lock of their
 * caller. Posted tasks hold a plain pointer to the collector, so it must outlive them.
 */
#include "metrics/windows/StatisticsCollector.h"

#include "metrics/windows/ListEventsBound.h"
#include "metrics/windows/StatisticsEventTexts.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "common/logging/Logger.h"
#include "config/settings/SettingsDocuments.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

namespace S = Tervalis::Statistics;

namespace {

std::string Utf8(const std::wstring& text)
{
    return Platform::Text::WideToUtf8(text);
}

std::optional<std::string> Utf8(const std::optional<std::wstring>& text)
{
    return text ? std::optional<std::string>(Utf8(*text)) : std::nullopt;
}

// Folds a repeated self-defense attempt into the last event of the document.
class CombineVisitor final : public S::EventVisitor {
public:
    // The texts are held by reference, so the visitor must not outlive the arguments it was given.
    CombineVisitor(S::SelfDefenseType type, const std::string& processPath, const std::optional<std::string>& script,
                   const std::optional<std::string>& affectedPath, bool isInterpreter)
        : type_(type), processPath_(processPath), script_(script), affectedPath_(affectedPath),
          isInterpreter_(isInterpreter)
    {
    }

    // Only this overload sets the flags, so a last event of another kind leaves matched false and
    // the caller adds a new event.
    void Visit(S::EventSelfDefense& event) override
    {
        // The affected path is not part of the comparison: the same process touching C:\a and then
        // C:\b gives one event with both paths.
        matched = event.EventType == type_ && event.ProcessPath == processPath_ && event.Script == script_ &&
                  event.IsInterpreter == isInterpreter_;
        // A path already listed is not added again, and pathAdded stays false, which tells the
        // caller that nothing has to be saved.
        if (matched && affectedPath_ &&
            std::find(event.AffectedPaths.begin(), event.AffectedPaths.end(), *affectedPath_) ==
                event.AffectedPaths.end()) {
            event.AffectedPaths.push_back(*affectedPath_);
            pathAdded = true;
        }
    }

    bool matched = false;
    bool pathAdded = false;

private:
    S::SelfDefenseType type_;
    const std::string& processPath_;
    const std::optional<std::string>& script_;
    const std::optional<std::string>& affectedPath_;
    bool isInterpreter_;
};

// Counts the suspicious processes and suspected cryptominers with one result.
class ResultCountVisitor final : public S::EventVisitor {
public:
    // Suspicious connections also have a result, but they have no overload here and so do not
    // enter the process counts.
    explicit ResultCountVisitor(S::EventResult result) : result_(result) {}
    void Visit(S::EventSuspiciousProcess& event) override { count += event.Result == result_ ? 1 : 0; }
    void Visit(S::EventSuspectedCryptominer& event) override { count += event.Result == result_ ? 1 : 0; }
    std::uint64_t count = 0;

private:
    S::EventResult result_;
};

// Counts files, not events: a recovery of three files of which two succeeded adds 2.
class RestoredFilesVisitor final : public S::EventVisitor {
public:
    void Visit(S::EventRecovery& event) override
    {
        count += static_cast<std::uint64_t>(std::count_if(
            event.AffectedFiles.begin(), event.AffectedFiles.end(),
            [](const S::AffectedFile& file) { return file.Status == S::AffectedFileStatus::SUCCEEDED; }));
    }
    std::uint64_t count = 0;
};

}  // namespace

// Loads the document before any timer is armed, so the first sample or save finds it ready. Either
// timer may be null; the collector then works without that periodic job and logs a warning.
StatisticsCollector::StatisticsCollector(Async::ExecutorInterface& executor, const Common::PosixTimeInterface& time,
                                         std::shared_ptr<Protection::SessionInterface> session,
                                         std::unique_ptr<StatisticsSerializerInterface> serializer,
                                         std::unique_ptr<Async::TimerInterface> graphTimer,
                                         std::chrono::nanoseconds graphInterval,
                                         std::unique_ptr<Async::TimerInterface> serializationTimer,
                                         std::chrono::nanoseconds serializationInterval)
    : executor_(executor), time_(time), session_(std::move(session)), serializer_(std::move(serializer)),
      graphTimer_(std::move(graphTimer)), graphInterval_(graphInterval),
      serializationTimer_(std::move(serializationTimer)), serializationInterval_(serializationInterval)
{
    {
        // Held only for this block and released before the timers are armed, as their handlers
        // take the same lock.
        std::unique_lock lock(lock_);
        namespaceMapping_ = StatisticsNamespaces();
        statistics_ = serializer_->Load();
        // A load without a result starts an empty document, so the other methods can use
        // statistics_ without a null check.
        if (!statistics_) {
            statistics_ = std::make_unique<S::Statistics>();
        } else if (const std::size_t dropped = BoundListEvents(*statistics_)) {
            // A file of an earlier version, which recorded every item of a list change: saved
            // bound at once, so that the next start reads the small file.
            LOG_INFO << "The statistics file held more list events per list change than are kept now; " << dropped
                     << " of them are left out and the file is saved without them";
            SaveIfChanged();
        }
    }
    if (graphTimer_) {
        graphTimer_->ExpiresFromNow(graphInterval_, [this] { SampleGraphs(); });
    } else {
        LOG_WARNING << "No timer could be created; Statistics graphs updates won't be scheduled";
    }
    if (serializationTimer_) {
        serializationTimer_->ExpiresFromNow(serializationInterval_, [this] { OnSerializationTimer(); });
    } else {
        LOG_WARNING << "No timer could be created; Statistics XML serialization won't be scheduled";
    }
}

// Does not save: changes since the last save reach the file only through SerializeStatistics or an
// earlier run of the serialization timer.
StatisticsCollector::~StatisticsCollector()
{
    // The timers go first: their handlers refer to this collector.
    graphTimer_.reset();
    serializationTimer_.reset();
}

// The final save. Dropping the timers also ends the periodic work, because both handlers arm again
// only while their timer is set. Events posted but not yet run by the executor are not part of
// this save.
void StatisticsCollector::SerializeStatistics()
{
    graphTimer_.reset();
    serializationTimer_.reset();
    std::unique_lock lock(lock_);
    SaveIfChanged();
}

// Clears the graph samples and the watched processes only. The stored events and their counter
// stay, and so do the pending Ids, which go to the next graph node.
void StatisticsCollector::OnSessionDeleted()
{
    std::unique_lock lock(lock_);
    LOG_INFO << "Session deleted, clearing statistics.";
    watchedProcesses_.clear();
    graphs_.clear();
}

void StatisticsCollector::Post(std::function<void()> task)
{
    // A refused task is lost; the executor logs the refusal.
    executor_.Post(std::move(task));
}

// Gives the event its number and time and appends it; the caller must hold lock_ exclusively. With
// a counter of 2 the event gets Id 2 and the counter becomes 3, which is also how SaveIfChanged
// notices the change.
void StatisticsCollector::AddEvent(std::unique_ptr<S::Event> event, bool blocked)
{
    event->Id = statistics_->Id++;
    // Microseconds are cut to milliseconds: 1700000000123456 becomes "1700000000123". This is the
    // time of adding, so a posted event carries the moment its task ran.
    event->Time = std::to_string(time_.Now(false).total_microseconds() / 1000);
    // The Id is noted before the event is moved into the document below, after which the pointer
    // is empty.
    pendingHistory_.push_back(event->Id);
    if (blocked) {
        pendingBlockedHistory_.push_back(event->Id);
    }
    statistics_->Event.emplace_back(std::move(event));
}

// Records one event per call and applies no bound itself; this class runs BoundListEvents only on
// a loaded document. The arguments are captured by value, since the caller's strings may be gone
// when the task runs.
void StatisticsCollector::RegisterEventList(S::ListType listType, S::ListStatus status, const std::wstring& path,
                                            std::optional<Cfg::FilterReason> reason)
{
    Post([this, listType, status, path, reason] {
        auto event = std::make_unique<S::EventList>();
        event->ListType = listType;
        event->Path = Utf8(path);
        event->Reason = reason;
        event->Status = status;
        std::unique_lock lock(lock_);
        AddEvent(std::move(event), false);
    });
}

// Unlike the other registrations this one runs on the calling thread, so the event is in the
// document on return. It may therefore get a lower Id than events that were posted earlier but
// still wait in the executor.
void StatisticsCollector::RegisterEventRecovery(std::vector<S::AffectedFile> affectedFiles)
{
    auto event = std::make_unique<S::EventRecovery>();
    event->AffectedFiles = std::move(affectedFiles);
    std::unique_lock lock(lock_);
    AddEvent(std::move(event), false);
}

void StatisticsCollector::RegisterEventSelfDefense(S::SelfDefenseType type, const std::wstring& processPath,
                                                   const std::optional<std::wstring>& script,
                                                   const std::optional<std::wstring>& affectedPath, bool isInterpreter)
{
    // The optional texts are copied into the task as well, and the conversion to UTF-8 is left to
    // the executor's thread.
    Post([this, type, processPath, script, affectedPath, isInterpreter] {
        RegisterEventSelfDefenseHelper(type, Utf8(processPath), Utf8(script), Utf8(affectedPath), isInterpreter);
    });
}

// Merges an attempt into the last event if that one matches, otherwise adds a new event. Only the
// last event is compared, so the same attempt after any other event is recorded anew. The lock is
// held from the comparison to the append, so no other event can come between them.
void StatisticsCollector::RegisterEventSelfDefenseHelper(S::SelfDefenseType type, const std::string& processPath,
                                                         const std::optional<std::string>& script,
                                                         const std::optional<std::string>& affectedPath,
                                                         bool isInterpreter)
{
    std::unique_lock lock(lock_);
    if (!statistics_->Event.empty() && statistics_->Event.back()) {
        CombineVisitor combine(type, processPath, script, affectedPath, isInterpreter);
        statistics_->Event.back()->Accept(combine);
        if (combine.matched) {
            // SaveIfChanged compares only Ids, so an added path needs a forced difference: with
            // both values at 5, the saved one becomes 4 and the next save is not skipped. A repeat
            // without a new path forces nothing, and the event keeps its first time.
            if (combine.pathAdded) {
                // Changed although no new Id was taken.
                --lastSerializedId_;
            }
            return;
        }
    }
    auto event = std::make_unique<S::EventSelfDefense>();
    event->EventType = type;
    event->ProcessPath = processPath;
    event->Script = script;
    if (affectedPath) {
        event->AffectedPaths.push_back(*affectedPath);
    }
    event->IsInterpreter = isInterpreter;
    AddEvent(std::move(event), false);
}

void StatisticsCollector::RegisterEventSettings(S::SettingsName name, S::SettingsStatus status)
{
    Post([this, name, status] {
        auto event = std::make_unique<S::EventSettings>();
        event->Name = name;
        event->Status = status;
        std::unique_lock lock(lock_);
        AddEvent(std::move(event), false);
    });
}

// An absent host or account name stays absent in the event and does not become an empty text.
void StatisticsCollector::RegisterEventSuspiciousConnection(S::EventResult result, const std::wstring& ipAddress,
                                                            const std::wstring& sid,
                                                            const std::optional<std::wstring>& hostname,
                                                            const std::optional<std::wstring>& accountName)
{
    Post([this, result, ipAddress, sid, hostname, accountName] {
        auto event = std::make_unique<S::EventSuspiciousConnection>();
        event->IPAddress = Utf8(ipAddress);
        event->Sid = Utf8(sid);
        event->Hostname = Utf8(hostname);
        event->Accountname = Utf8(accountName);
        event->Result = result;
        std::unique_lock lock(lock_);
        // Only BLOCKED puts the Id into the blocked history too; the general history gets it
        // either way.
        AddEvent(std::move(event), result == S::EventResult::BLOCKED);
    });
}

// Shared by the two process events: Kind must be an S::Event with the members Path, Script,
// IsInterpreter and Result. The event is filled before the lock is taken, so readers wait only for
// the append.
template <class Kind>
void StatisticsCollector::RegisterProcessEvent(S::EventResult result, const std::wstring& path,
                                               const std::optional<std::wstring>& script, bool isInterpreter)
{
    Post([this, result, path, script, isInterpreter] {
        auto event = std::make_unique<Kind>();
        event->Path = Utf8(path);
        event->Script = Utf8(script);
        event->IsInterpreter = isInterpreter;
        event->Result = result;
        std::unique_lock lock(lock_);
        AddEvent(std::move(event), result == S::EventResult::BLOCKED);
    });
}

void StatisticsCollector::RegisterEventSuspiciousProcess(S::EventResult result, const std::wstring& path,
                                                         const std::optional<std::wstring>& script, bool isInterpreter)
{
    RegisterProcessEvent<S::EventSuspiciousProcess>(result, path, script, isInterpreter);
}

void StatisticsCollector::RegisterEventSuspectedCryptominer(S::EventResult result, const std::wstring& path,
                                                            const std::optional<std::wstring>& script,
                                                            bool isInterpreter)
{
    RegisterProcessEvent<S::EventSuspectedCryptominer>(result, path, script, isInterpreter);
}

// Takes effect at once, without the executor. This list serves VisitWatchedProcesses only; the
// watched count in the graphs comes from the session.
void StatisticsCollector::AddWatchedProcess(InternalProcessId process)
{
    std::unique_lock lock(lock_);
    watchedProcesses_.insert(process);
}

void StatisticsCollector::RemoveWatchedProcess(InternalProcessId process)
{
    std::unique_lock lock(lock_);
    watchedProcesses_.erase(process);
}

namespace {

// Passes each event to the visitor and returns its count, so the cost grows with the document.
// Empty slots are skipped, and the caller must hold the lock. The visitor is a copy, so each call
// counts from zero.
template <class Visitor>
std::uint64_t CountWith(const S::Statistics& statistics, Visitor visitor)
{
    for (const auto& event : statistics.Event) {
        if (event) {
            event->Accept(visitor);
        }
    }
    return visitor.count;
}

}  // namespace

// Covers suspicious processes and suspected cryptominers, including those loaded from the file of
// earlier runs.
std::uint64_t StatisticsCollector::GetLifetimeBlockedProcessesCount() const
{
    std::shared_lock lock(lock_);
    return CountWith(*statistics_, ResultCountVisitor(S::EventResult::BLOCKED));
}

std::uint64_t StatisticsCollector::GetLifetimeTrustedProcessesCount() const
{
    std::shared_lock lock(lock_);
    return CountWith(*statistics_, ResultCountVisitor(S::EventResult::TRUSTED));
}

std::uint64_t StatisticsCollector::GetLifetimeRestoredFilesCount() const
{
    std::shared_lock lock(lock_);
    return CountWith(*statistics_, RestoredFilesVisitor());
}

// Counts empty slots as well, so the number fits the positions that the VisitEvents methods take.
std::uint64_t StatisticsCollector::GetEventsCount() const
{
    std::shared_lock lock(lock_);
    return statistics_->Event.size();
}

// Visits the newest nodes, oldest of them first: with 10 nodes and a limit of 3, seven are skipped
// and indexes 7, 8 and 9 are visited. No limit visits the whole row and a limit of 0 visits
// nothing. The function runs under the shared lock, so it must not call a method that takes the
// lock exclusively, such as AddWatchedProcess.
void StatisticsCollector::VisitGraphs(std::optional<std::uint64_t> limit, const GraphsFunction& function) const
{
    std::shared_lock lock(lock_);
    const std::uint64_t count = graphs_.size();
    const std::uint64_t skipped = limit && *limit < count ? count - *limit : 0;
    for (auto node = graphs_.begin() + static_cast<std::ptrdiff_t>(skipped); node != graphs_.end(); ++node) {
        function(*node);
    }
}

// The function runs under the shared lock here too, so it must not add or remove a watched process
// itself.
void StatisticsCollector::VisitWatchedProcesses(const ProcessFunction& function) const
{
    std::shared_lock lock(lock_);
    for (const auto process : watchedProcesses_) {
        function(process);
    }
}

// Visits the positions from low up to but not including high, newest first. The caller must hold
// the lock and keep high within the number of events.
void StatisticsCollector::VisitRange(std::uint64_t low, std::uint64_t high, const EventFunction& function) const
{
    if (!function) {
        throw std::bad_function_call();
    }
    // The position runs one ahead of the index, so the unsigned loop also ends properly when low
    // is 0: for low 0 and high 2 it reads indexes 1 and 0.
    for (std::uint64_t position = high; position > low; --position) {
        const auto& event = statistics_->Event[position - 1];
        // An empty slot is skipped but still uses up one place of the caller's limit.
        if (!event) {
            LOG_WARNING << "Statistics event is null";
            continue;
        }
        function(*event);
    }
}

// Visits up to limit events below the position. The position may equal the number of events, which
// gives the newest ones; one beyond that gives nothing.
void StatisticsCollector::VisitEventsBefore(std::uint64_t limit, std::uint64_t position,
                                            const EventFunction& function) const
{
    std::shared_lock lock(lock_);
    const std::uint64_t count = statistics_->Event.size();
    if (position > count) {
        return;
    }
    // For position 8 and limit 3 the range is 5 to 8, so indexes 7, 6 and 5 are visited. With a
    // limit of 8 or more it starts at 0 and does not wrap below it.
    VisitRange(position > limit ? position - limit : 0, position, function);
}

// Visits up to limit events from the position upwards, the event at the position included, but
// still newest first.
void StatisticsCollector::VisitEventsAfter(std::uint64_t limit, std::uint64_t position,
                                           const EventFunction& function) const
{
    std::shared_lock lock(lock_);
    const std::uint64_t count = statistics_->Event.size();
    if (position >= count) {
        return;
    }
    // Compares with the remaining number, because position + limit could overflow for a very large
    // limit. With 10 events, position 2 and limit 3 visit indexes 4, 3 and 2, while position 8
    // visits only 9 and 8.
    VisitRange(position, limit < count - position ? position + limit : count, function);
}

// Pages back from the newest event, with offset as the number of newest events to skip. With 10
// events, offset 2 and limit 3 the range is 5 to 8, so indexes 7, 6 and 5 are visited.
void StatisticsCollector::VisitEventsWithOffset(std::uint64_t limit, std::uint64_t offset,
                                                const EventFunction& function) const
{
    std::shared_lock lock(lock_);
    const std::uint64_t count = statistics_->Event.size();
    if (offset >= count) {
        return;
    }
    const std::uint64_t high = count - offset;
    VisitRange(high > limit ? high - limit : 0, high, function);
}

// Adds one graph node from the session's counters and the Ids noted since the last node, then arms
// the timer for the next run.
void StatisticsCollector::SampleGraphs()
{
    {
        std::unique_lock lock(lock_);
        const auto information = session_ && session_->IsSessionCreated() ? session_->GetBasicSessionInformation()
                                                                           : std::nullopt;
        // Without a session or its information no node is made, and the pending Ids stay for the
        // next node that is.
        if (information) {
            GraphsNode node;
            node.totalProcesses = information->countersSum;
            node.watchedProcesses = information->secondCounter;
            node.protectedFiles = information->thirdCounter;
            node.history = std::move(pendingHistory_);
            node.historyBlocked = std::move(pendingBlockedHistory_);
            // A moved-from container is valid but its content is unspecified, so both lists are
            // cleared before new Ids are added.
            pendingHistory_.clear();
            pendingBlockedHistory_.clear();
            graphs_.push_back(std::move(node));
            // The oldest nodes go first, which keeps the row at MaxGraphNodes at most.
            while (graphs_.size() > MaxGraphNodes) {
                graphs_.pop_front();
            }
        }
    }
    // Armed after the lock is released and only once the sample is done, so the interval counts
    // from the end of the work.
    if (graphTimer_) {
        graphTimer_->ExpiresFromNow(graphInterval_, [this] { SampleGraphs(); });
    }
}

// The timer is armed again whether or not the save succeeded, so a failed save is tried again
// after the next interval.
void StatisticsCollector::OnSerializationTimer()
{
    LOG_INFO << "Statistics serialization timer expired...";
    {
        std::unique_lock lock(lock_);
        SaveIfChanged();
    }
    if (serializationTimer_) {
        serializationTimer_->ExpiresFromNow(serializationInterval_, [this] { OnSerializationTimer(); });
    }
}

// Writes the document if its counter differs from the one last saved. The caller must hold lock_
// exclusively, and the write happens under it, so new events and readers wait until it is done.
void StatisticsCollector::SaveIfChanged()
{
    // The saved Id is signed, as the self-defense merge may lower it, so the counter is cast to
    // the same type for the comparison.
    if (lastSerializedId_ == static_cast<std::int64_t>(statistics_->Id)) {
        LOG_INFO << "Service statistics serialization scheduled, but no update required.";
        return;
    }
    LOG_INFO << "Serializing statistics for Id = " << statistics_->Id;
    bool saved = false;
    // The usual case writes the document directly; a full copy is made only when some text does
    // not fit.
    if (StatisticsTextsFit(*statistics_)) {
        saved = serializer_->Serialize(*statistics_, namespaceMapping_);
    } else {
        // Texts the schema refuses would fail the whole save: the written copy has them escaped
        // or left out.
        S::Statistics written = *statistics_;
        // Only the copy is changed, so the document in memory keeps its original texts and the
        // events left out of the file.
        const std::size_t dropped = FitStatisticsTexts(written);
        LOG_WARNING << "Statistics texts escaped for the file; " << dropped << " event(s) with an empty path left out";
        saved = serializer_->Serialize(written, namespaceMapping_);
    }
    // After a failed save the old Id stays, so the next call still sees a difference and writes
    // again.
    if (saved) {
        lastSerializedId_ = statistics_->Id;
    }
}

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
