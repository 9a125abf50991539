/*
 * Keeps one record per process of the files it changed and drives their restoration from the
 * driver's snapshots. Admit finds or makes a record, Populate fills it from the driver's listing,
 * and RunRestoreRequest asks the driver to restore on the executor. Results arrive through
 * OnFileRestored, are counted at once and recorded later by HandleFileRestored, which derives the
 * process's state and reports it. recordsLock_ guards the records, countLock_ the counts, arrived
 * results and running requests; where both are held, recordsLock_ is taken first. When the
 * executor refuses work, results are recorded directly instead.
 */
#include "restoration/restore/FileRestoration.h"

#include "contracts/restoration/paths/PathKinds.h"
#include "restoration/paths/SymlinkPath.h"

#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace Morvane::Dravik::Tervalis::Windows {

namespace {

namespace Paths = Platform::Paths;
using Common::Windows::GetWin32ErrorText;
using Common::Windows::QuotedForLog;
using InternalId = Common::ProcessID<Common::InternalTag>;

// One entry of a listing: 65,536 bytes of UTF-16 text, null-terminated within the entry.
constexpr std::uint64_t EntryBytes = VARDENO_PATH_UNITS * 2;
// Leaves out the entry's last unit, so an entry without a terminator yields at most this many
// characters.
constexpr std::size_t EntryUnits = VARDENO_PATH_UNITS - 1;

std::int64_t Nanoseconds(const Common::ClockInterface& clock)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
}

std::string Outcome(std::uint32_t status)
{
    if (status == 0) {
        return "success";
    }
    return "failure (" + Logging::ToUtf8(GetWin32ErrorText(status)) + ")";
}

// The connection's stream form; a SID that is not valid Unicode falls back to its escaped text.
std::string ConnectionText(const ConnectionInfo& connection)
{
    std::ostringstream text;
    try {
        text << connection;
    } catch (const std::range_error&) {
        // Drops what was written before the exception, so that the fallback does not follow half a
        // text.
        text.str("");
        text << "[" << connection.connectionId << ", " << Common::Windows::EscapedUtf8(connection.sid) << " (SID)]";
    }
    return text.str();
}

std::string ProcessText(const ProcessInfo& process)
{
    std::ostringstream text;
    text << process;
    return text.str();
}

// The path of the entry, read up to its terminator and never past the entry's end.
std::wstring EntryPath(const VardenoModifiedFiles* files, std::uint32_t index)
{
    const char16_t* entry = files->paths[index];
    const std::size_t length = std::find(entry, entry + EntryUnits, u'\0') - entry;
    return Platform::Text::Utf16ToWide(std::u16string_view(entry, length));
}

// Where, below the recovered-files folder, the driver puts its copy of a network file: the
// path's names after its leading "\\", "." dropped. Nothing when a name would lead out of the
// folder ("..", a root name).
std::optional<std::wstring> RecoveredPart(const std::wstring& networkPath)
{
    // \\server\share\a.txt becomes server\share\a.txt, which can be joined to the folder. A path
    // of two characters or fewer gives an empty part.
    std::wstring part = networkPath.size() > 2 ? networkPath.substr(2) : std::wstring();
    const std::size_t start = part.find_first_not_of(L"\\/");
    part = start == std::wstring::npos ? std::wstring() : part.substr(start);
    // What remains may itself start with a root: \\C:\x leaves C:\x, and joining that could leave
    // the folder.
    if (!Paths::RootName(part).empty()) {
        return std::nullopt;
    }
    std::wstring normalised;
    for (const std::wstring& name : Paths::PathElements(part)) {
        if (name == L"..") {
            return std::nullopt;
        }
        if (name == L"." || name.empty() || Paths::IsSeparator(name.front())) {
            continue;
        }
        normalised = Paths::JoinPath(normalised, name);
    }
    return normalised;
}

}  // namespace

// The executor, collectors and clock are held by reference and must outlive this object. Posted
// tasks capture this, so the object in turn has to outlive the tasks.
FileRestoration::FileRestoration(Async::ExecutorInterface& executor,
                                 std::shared_ptr<Protection::SessionInterface> session,
                                 std::shared_ptr<Protection::VardenoAPIInterface> api,
                                 Metrics::AnalyticsCollectorInterface& analytics,
                                 Metrics::StatisticsCollectorInterface& statistics, const Common::ClockInterface& clock)
    : executor_(executor),
      session_(std::move(session)),
      api_(std::move(api)),
      analytics_(analytics),
      statistics_(statistics),
      clock_(clock)
{
}

FileRestoration::~FileRestoration() = default;

void FileRestoration::OnSessionDeleted()
{
    LOG_INFO << "Session deleted, clearing restoration processes.";
    std::unique_lock records(recordsLock_);
    // The warnings need the records and their file states, so they come before anything is
    // cleared.
    for (const RestorationProcess& record : records_.get<1>()) {
        WarnFilesLost(record);
    }
    {
        std::unique_lock counts(countLock_);
        // Counts and arrived results go together with the records, under both locks. A handler
        // still queued then finds no record and has no count to lower.
        handleRestoreCounts_.clear();
        arrivedResults_.clear();
    }
    records_.clear();
}

void FileRestoration::WarnFilesLost(const RestorationProcess& record) const
{
    // Skips only a complete success. A record with an unanswered request, or one that the driver
    // answered with an error, is examined file by file.
    if (record.state == RestoreState::RestoredSuccessfully && !record.restoreFailed && !record.incomplete) {
        return;
    }
    constexpr std::size_t NamedFiles = 10;
    std::string named;
    std::size_t lost = 0;
    for (const AffectedFile& file : record.affectedFiles) {
        if (file.info.state == RestoreState::RestoredSuccessfully) {
            continue;
        }
        // All lost files are counted but ten are named: with 12 lost the text says 12 files, gives
        // ten names and ends in an ellipsis.
        if (++lost <= NamedFiles) {
            named += (named.empty() ? "\"" : ", \"") + Common::Windows::EscapedUtf8(file.path) + "\"";
        }
    }
    // Asked first because a failed listing leaves the file list empty, and the loss would
    // otherwise go unmentioned.
    if (record.listingFailure) {
        LOG_WARNING << "The files changed by process " << record.process
                    << " can no longer be restored: the driver session that kept their snapshots has ended, and "
                       "it never listed them";
    } else if (lost != 0) {
        LOG_WARNING << "The files changed by process " << record.process
                    << " can no longer be restored: the driver session that kept their snapshots has ended (" << lost
                    << " files: " << named << (lost > NamedFiles ? ", ..." : "") << ")";
    }
}

// An existing record is replaced by a fresh one and listed again. The callback runs while
// recordsLock_ is held exclusively, so it must not call a method that takes that lock.
void FileRestoration::AddRestorationProcess(const ProcessInfo& process, const AffectedFileFunction& onFile)
{
    std::unique_lock records(recordsLock_);
    Populate(Admit(process, false), onFile);
}

void FileRestoration::RestoreFiles(const ProcessInfo& process, bool reuse, Completion completion)
{
    // The process and the completion are copied into the task, because the caller's references may
    // be gone when it runs.
    executor_.Post([this, process, reuse, completion = std::move(completion)] {
        RunRestoreTask(process, reuse, completion);
    });
}

// Holds recordsLock_ exclusively from admission to completion, including the driver's call. State
// queries wait that long, while OnFileRestored can still count results because that needs just
// countLock_. The completion must not call a method that takes recordsLock_.
void FileRestoration::RunRestoreTask(const ProcessInfo& process, bool reuse, const Completion& completion)
{
    std::unique_lock records(recordsLock_);
    const RestorationProcess& record = Admit(process, reuse);
    // A reused record keeps its list of files; one whose last listing failed has none worth
    // keeping and is listed again.
    if (!reuse || record.listingFailure) {
        Populate(record, {});
    }
    LOG_INFO << "Starting restoring files affected by " << process;
    RunRestoreRequest(record, completion);
}

// The caller holds recordsLock_ exclusively, and the reference is good until the record is erased
// or the lock released. A missing record is made, an existing one is returned as it is for reuse,
// and otherwise replaced. Elements of the container are const, so fields written through such
// references must be mutable and must not be part of a key.
const FileRestoration::RestorationProcess& FileRestoration::Admit(const ProcessInfo& process, bool reuse)
{
    auto& byId = records_.get<ById>();
    const auto found = byId.find(process.internalId.Value());
    if (found == byId.end()) {
        const auto inserted = byId.emplace(process).first;
        if (!process.running) {
            // Decided after its end was told (a notice that came after it): the sweep takes it
            // as it takes the records of processes that ended later.
            inserted->dead = true;
            inserted->deadTime = Nanoseconds(clock_);
        }
        LOG_INFO << "Successfully added restoration process " << process;
        // The count starts at 0 for a new record only. A replacement keeps the existing count,
        // since handlers of earlier results may still be queued and will lower it.
        ResetHandleRestoreCount(process.internalId.Value());
        return *inserted;
    }
    if (reuse) {
        LOG_INFO << "Found restoration process " << process << " to restore affected files";
        return *found;
    }
    // Everything needed from the old record is taken before it is erased. This state serves the
    // log line below.
    const RestoreState previous = ReportedState(*found).value_or(RestoreState::Restoring);
    // Carried over so that files already reported as restored are not reported again after the
    // replacement.
    std::unordered_set<std::wstring> counted = std::move(found->countedRestored);
    const bool dead = found->dead || !process.running;
    // A time of death already noted is kept, so replacing the record does not prolong its stay.
    // For a living process the value has no effect until dead is set.
    const std::int64_t deadTime = found->dead ? found->deadTime : Nanoseconds(clock_);
    // The old record has to go first: the new one has the same id, and the references below must
    // lead to the new one.
    byId.erase(found);
    const auto inserted = byId.emplace(process).first;
    inserted->countedRestored = std::move(counted);
    // A process whose end was told stays ended, whatever its earlier record says of it.
    inserted->dead = dead;
    inserted->deadTime = deadTime;
    LOG_INFO << "Successfully replaced existing restoration process " << process
             << " with previous restore state=" << RestoreStateToString(previous);
    return *inserted;
}

void FileRestoration::Populate(const RestorationProcess& record, const AffectedFileFunction& onFile)
{
    record.affectedFiles.clear();
    // The callback runs after the whole listing has succeeded, so a failure on a later page leaves
    // the list empty rather than partial.
    record.listingFailure = ListModifiedFiles(false, record.process.internalId.Value(), ProcessText(record.process),
                                              [&](std::uint64_t, const std::wstring& path) {
                                                  if (onFile) {
                                                      onFile(path);
                                                  }
                                                  // The folded path is the key for results: a driver
                                                  // result for c:\docs\a.txt finds the entry listed as
                                                  // C:\Docs\A.txt.
                                                  record.affectedFiles.push_back(
                                                      AffectedFile{path, Paths::FoldCase(path), RestoreInfo{}});
                                              });
    if (record.listingFailure) {
        LOG_ERROR << "The files changed by process " << record.process << " are not known: the driver did not list them ("
                  << *record.listingFailure << ")";
        return;
    }
    LOG_INFO << "Successfully populated affected files for process " << record.process;
}

// The caller holds recordsLock_ exclusively. Each way out calls the completion once, after the
// record's state has been set. When the driver was asked, per-file results normally follow later
// through HandleFileRestored.
void FileRestoration::RunRestoreRequest(const RestorationProcess& record, const Completion& completion)
{
    const auto complete = [&] {
        if (completion) {
            completion();
        }
    };
    const auto setAll = [&](RestoreState state) {
        record.state = state;
        for (const AffectedFile& file : record.affectedFiles) {
            file.info.state = state;
        }
    };
    // Comes before the test for an empty list: a failed listing has no files either and would pass
    // for a success.
    if (record.listingFailure) {
        record.state = RestoreState::RestoredUnsuccessfully;
        LOG_ERROR << "Failed to restore files modified by " << record.process
                  << ": the driver did not list them (" << *record.listingFailure << ")";
        complete();
        return;
    }
    // With nothing to restore the driver is not asked and no recovery is reported.
    if (record.affectedFiles.empty()) {
        record.state = RestoreState::RestoredSuccessfully;
        LOG_INFO << "Did not perform file restoration for process " << record.process
                 << " because no affected files were found.";
        complete();
        return;
    }
    // Also wipes the outcome of an earlier run on a reused record. Old successes left in place
    // could make the process look finished before this run's results are in.
    setAll(RestoreState::Restoring);
    if (!session_->IsSessionCreated()) {
        LOG_ERROR << "Failed to restore files modified by " << record.process << ": Session not created";
        setAll(RestoreState::RestoredUnsuccessfully);
        // No driver result will come to trigger the report, so it is made here.
        ReportRecovery(record);
        complete();
        return;
    }
    // Has to precede the request, because the driver writes the copies of network files during it.
    RemoveRecoveryPathSymlinks(record.process);
    LOG_INFO << "Starting restoration of files affected by process " << record.process;
    {
        std::unique_lock counts(countLock_);
        // While the id is in this set, a result that the executor refuses is left for this request
        // to record. Its sender must not wait for recordsLock_, which this task holds during the
        // call.
        requestsRunning_.insert(record.id);
    }
    const std::uint32_t status =
        api_->VardenoRestoreFilesModifiedByProcess(session_->GetSessionId(), record.process.internalId.Value());
    {
        std::unique_lock counts(countLock_);
        requestsRunning_.erase(record.id);
    }
    LOG_INFO << "Restoring files modified by " << record.process << ": " << Outcome(status);
    LOG_INFO << "Restoration of files affected by process " << record.process << " has "
             << (status == 0 ? "succeeded" : "failed");
    if (status != 0) {
        LOG_ERROR << "Failed to restore files modified by " << record.process << ": "
                  << GetWin32ErrorText(status);
        // Overrides the per-file states: once the count is back to 0, ReportedState gives a
        // failure even if the results that came were successes.
        record.restoreFailed = true;
        // Behind the results the driver sent before it answered, which are posted already.
        const std::uint64_t id = record.id;
        // The task carries the id and looks the record up again, as it may have been erased or
        // replaced by then.
        executor_.Post([this, id] { SettleFailedRestore(id); });
    }
    // Results that came during the call are still counted, because their handlers wait for
    // recordsLock_. With 5 affected files and 3 results the warning says 3 of 5 and the record is
    // marked incomplete, which later makes its reported state a failure.
    const auto count = HandleRestoreCount(record.id, "Can't retrieved handle restore count for process internal id ");
    const std::size_t files = record.affectedFiles.size();
    if (count && *count < files) {
        LOG_WARNING << "Only " << *count << " driver restoration handler was recieved from " << files
                    << " affected files.";
        record.incomplete = true;
    }
    // Read after the id has left requestsRunning_. A sender that still saw the id there had
    // already set this flag, so its result is picked up here, before the completion runs.
    if (executorStopped_.load()) {
        RecordResultsLeftByTheStop(record);
    }
    complete();
}

void FileRestoration::SettleFailedRestore(std::uint64_t id)
{
    std::unique_lock records(recordsLock_);
    auto& byId = records_.get<ById>();
    const auto found = byId.find(id);
    if (found == byId.end()) {
        return;
    }
    bool changed = false;
    for (const AffectedFile& file : found->affectedFiles) {
        // Settles just the files that got no result; outcomes the driver did send are kept.
        if (file.info.state == RestoreState::NotStarted || file.info.state == RestoreState::Restoring) {
            file.info.state = RestoreState::RestoredUnsuccessfully;
            changed = true;
        }
    }
    found->state = RestoreState::RestoredUnsuccessfully;
    LOG_INFO << "Restore state of files affected by process " << found->process << ": "
             << RestoreStateToString(found->state);
    // If each file had its result and a report was made, RecordResult has told everything already.
    if (changed || !found->reported) {
        ReportRecovery(*found);
    }
}

// Sends the finished files to the statistics, each success once. Say A succeeds and B fails: both
// are reported. After another run in which both succeed, A is skipped as counted before and B
// alone is sent, as a success.
void FileRestoration::ReportRecovery(const RestorationProcess& record)
{
    record.reported = true;
    std::vector<Statistics::AffectedFile> restored;
    bool countedBefore = false;
    for (const AffectedFile& file : record.affectedFiles) {
        const bool succeeded = file.info.state == RestoreState::RestoredSuccessfully;
        if (succeeded && !record.countedRestored.insert(file.key).second) {
            countedBefore = true;
            continue;
        }
        // Files still waiting for a result are left out of the event.
        if (succeeded || file.info.state == RestoreState::RestoredUnsuccessfully) {
            restored.push_back({Platform::Text::WideToUtf8(file.path), Platform::Text::WideToUtf8(file.info.restoredPath),
                                succeeded ? Statistics::AffectedFileStatus::SUCCEEDED
                                          : Statistics::AffectedFileStatus::FAILED});
        }
    }
    // Nothing new to tell: the successes were all reported before. An empty list without such
    // successes is still registered.
    if (restored.empty() && countedBefore) {
        return;
    }
    statistics_.RegisterEventRecovery(std::move(restored));
}

// Takes countLock_ and posts the rest, so the driver's call back is not held up by a restore task
// that holds recordsLock_.
void FileRestoration::OnFileRestored(const std::wstring& source, const std::wstring& target,
                                     const ProcessInfo& process, bool success)
{
    const std::uint64_t id = process.internalId.Value();
    {
        std::unique_lock counts(countLock_);
        const auto found = handleRestoreCounts_.find(id);
        // Without a count the result is not kept for a stop either, but it is still posted, and
        // the handler looks for the record itself.
        if (found == handleRestoreCounts_.end()) {
            LOG_WARNING << "Can't increment handle restore count for process internal id " << process.internalId;
        } else {
            // Counted before the handler is posted; otherwise the handler could lower the count
            // first and leave it one too high.
            ++found->second;
            arrivedResults_[id].push_back(ArrivedResult{source, target, success});
        }
    }
    // On a stopping executor the restore request that waits for this result records it when it
    // ends (RecordResultsLeftByTheStop); it stays pending until then. A request the driver has
    // answered already is not waiting for it.
    if (!executor_.Post([this, source, target, process, success] {
            HandleFileRestored(source, target, process, success);
        })) {
        // Set before the set of running requests is examined. Either the request is still listed
        // there and will see the flag when it ends, or it is gone and the result is recorded by
        // the call below.
        executorStopped_.store(true);
        RecordResultAfterItsRequest(source, target, process, success);
    }
}

void FileRestoration::RecordResultAfterItsRequest(const std::wstring& source, const std::wstring& target,
                                                  const ProcessInfo& process, bool success)
{
    const std::uint64_t id = process.internalId.Value();
    {
        // Still awaited by its request, or taken by the request as it ended: not ours to record.
        std::unique_lock counts(countLock_);
        // Removing the entry decides who records it: if the ending request has already taken the
        // result, nothing is found and nothing is recorded twice.
        if (requestsRunning_.contains(id) || !TakeArrivedResult(id, source, success)) {
            return;
        }
        // No handler will run for this result, so its count is lowered here.
        if (const auto count = handleRestoreCounts_.find(id); count != handleRestoreCounts_.end() && count->second) {
            --count->second;
        }
    }
    // countLock_ has been released by now, since taking recordsLock_ under it would reverse the
    // order used elsewhere. The record may vanish in between, hence the lookup afterwards.
    std::unique_lock records(recordsLock_);
    const auto& byId = records_.get<ById>();
    const auto found = byId.find(id);
    if (found == byId.end()) {
        LOG_WARNING << "Can't handle restored file " << QuotedForLog(source) << " affected by process " << process
                    << " as restoration process cannot be found";
        return;
    }
    LOG_WARNING << "The service is stopping, and the restoration of files affected by process " << found->process
                << " has ended: the result of the driver that came after it is recorded now";
    RecordArrived(*found, {ArrivedResult{source, target, success}});
}

// The caller holds countLock_ exclusively. Removes one entry with the same source and outcome, so
// of two equal results the other remains. The target is not compared.
bool FileRestoration::TakeArrivedResult(std::uint64_t id, const std::wstring& source, bool success)
{
    const auto arrived = arrivedResults_.find(id);
    if (arrived == arrivedResults_.end()) {
        return false;
    }
    auto& results = arrived->second;
    const auto first = std::find_if(results.begin(), results.end(), [&](const ArrivedResult& result) {
        return result.source == source && result.success == success;
    });
    const bool found = first != results.end();
    if (found) {
        results.erase(first);
    }
    // An id with no results left does not keep an empty list in the map.
    if (results.empty()) {
        arrivedResults_.erase(arrived);
    }
    return found;
}

// The caller holds recordsLock_ exclusively. The results are moved out under countLock_ and
// recorded after its release, so the driver's thread can go on counting meanwhile.
void FileRestoration::RecordResultsLeftByTheStop(const RestorationProcess& record)
{
    std::vector<ArrivedResult> arrived;
    {
        std::unique_lock counts(countLock_);
        if (const auto found = arrivedResults_.find(record.id); found != arrivedResults_.end()) {
            arrived = std::move(found->second);
            arrivedResults_.erase(found);
        }
        if (const auto count = handleRestoreCounts_.find(record.id); count != handleRestoreCounts_.end()) {
            // Limited to the count itself: a count of 1 with 2 results ends at 0, where plain
            // unsigned subtraction would wrap to 4,294,967,295.
            count->second -= std::min<std::uint32_t>(count->second, static_cast<std::uint32_t>(arrived.size()));
        }
    }
    if (arrived.empty()) {
        return;
    }
    LOG_WARNING << "The service is stopping during the restoration of files affected by process " << record.process
                << ": the " << arrived.size() << " results of the driver that came meanwhile are recorded now";
    RecordArrived(record, arrived);
}

// The callers have already adjusted the counts, so this only logs and records.
void FileRestoration::RecordArrived(const RestorationProcess& record, const std::vector<ArrivedResult>& arrived)
{
    for (const ArrivedResult& result : arrived) {
        LOG_INFO << "File " << QuotedForLog(result.source) << " affected by process " << record.process
                 << " has been restored " << (result.success ? "successfully" : "unsuccessfully") << " to "
                 << QuotedForLog(result.target);
        RecordResult(record, result.source, result.target, result.success);
    }
}

void FileRestoration::HandleFileRestored(const std::wstring& source, const std::wstring& target,
                                         const ProcessInfo& process, bool success)
{
    LOG_INFO << "File " << QuotedForLog(source) << " affected by process " << process << " has been restored "
             << (success ? "successfully" : "unsuccessfully") << " to " << QuotedForLog(target);
    {
        std::unique_lock records(recordsLock_);
        auto& byId = records_.get<ById>();
        const auto found = byId.find(process.internalId.Value());
        if (found == byId.end()) {
            LOG_WARNING << "Can't handle restored file " << QuotedForLog(source) << " affected by process " << process
                        << " as restoration process cannot be found";
            // The count needs no lowering here: it is erased when its record is removed for good.
            return;
        }
        RecordResult(*found, source, target, success);
    }
    {
        std::unique_lock counts(countLock_);
        TakeArrivedResult(process.internalId.Value(), source, success);
    }
    // Lowered after the result has been recorded. Until then ReportedState says Restoring, so a
    // reader does not see a finished state that lacks this result.
    DecrementHandleRestoreCount(process.internalId.Value());
}

// The caller holds recordsLock_ exclusively. Stores one file's outcome, derives the state of the
// whole process from all its files and reports once none is waiting.
void FileRestoration::RecordResult(const RestorationProcess& record, const std::wstring& source,
                                   const std::wstring& target, bool success)
{
    auto& byKey = record.affectedFiles.get<ByKey>();
    const auto found = byKey.find(Paths::FoldCase(source));
    if (found == byKey.end()) {
        // An unlisted file changes no state, but the result still goes to the analytics.
        LOG_ERROR << "File " << QuotedForLog(source) << " isn't marked as affected by process " << record.process;
    } else {
        found->info.restoredPath = target;
        found->info.state = success ? RestoreState::RestoredSuccessfully : RestoreState::RestoredUnsuccessfully;
        RestoreState state = RestoreState::RestoredSuccessfully;
        for (const AffectedFile& file : record.affectedFiles) {
            // A waiting file outweighs a failure: success, failure, waiting gives Restoring, and
            // success, failure, success gives RestoredUnsuccessfully. That is why a failure does
            // not end the loop, while a waiting file does.
            if (file.info.state == RestoreState::NotStarted || file.info.state == RestoreState::Restoring) {
                state = RestoreState::Restoring;
                break;
            }
            if (file.info.state == RestoreState::RestoredUnsuccessfully) {
                state = RestoreState::RestoredUnsuccessfully;
            }
        }
        record.state = state;
        LOG_INFO << "Restore state of files affected by process " << record.process << ": "
                 << RestoreStateToString(record.state);
    }
    const bool finished =
        record.state == RestoreState::RestoredSuccessfully || record.state == RestoreState::RestoredUnsuccessfully;
    if (finished) {
        // After a full success the flag drops and removal leaves the snapshots alone. It survives
        // a failure, and once dropped it is not raised again here.
        record.cleanupSnapshotsOnRemoval =
            record.cleanupSnapshotsOnRemoval && record.state == RestoreState::RestoredUnsuccessfully;
    }
    analytics_.RegisterFileRestore(record.process.internalId, success);
    if (finished) {
        // A further result for a finished process reports again; countedRestored keeps earlier
        // successes out of that report.
        ReportRecovery(record);
    }
}

void FileRestoration::RemoveRestorationProcess(const ProcessInfo& process)
{
    std::unique_lock records(recordsLock_);
    auto& byId = records_.get<ById>();
    const auto found = byId.find(process.internalId.Value());
    if (found == byId.end()) {
        LOG_WARNING << "Not removing restoration process " << process << " as it cannot be found";
        return;
    }
    // Waiting for recordsLock_ has let a running restore task end, so its snapshots are not
    // dropped in the middle of the request.
    if (found->cleanupSnapshotsOnRemoval) {
        CleanupSnapshots(process);
    }
    byId.erase(found);
    EraseHandleRestoreCount(process.internalId.Value());
}

void FileRestoration::GetFilesModifiedByProcess(const ProcessInfo& process, const ModifiedFileFunction& onFile)
{
    // Asks the driver anew and takes no recordsLock_. A restore task calls this while holding that
    // lock, so taking it here would deadlock.
    ListModifiedFiles(false, process.internalId.Value(), ProcessText(process), onFile);
}

FilesToRestore FileRestoration::FindFilesToRestore(const ProcessInfo& process)
{
    std::size_t files = 0;
    if (const auto failure = ListModifiedFiles(false, process.internalId.Value(), ProcessText(process),
                                               [&files](std::uint64_t, const std::wstring&) { ++files; })) {
        // Keeps a listing that failed apart from one that is empty, so the caller does not mistake
        // ignorance for nothing to do.
        return {FilesToRestore::Listing::NotListed, "the driver did not list them (" + *failure + ")"};
    }
    if (files == 0) {
        return {FilesToRestore::Listing::None, "the driver lists no file changed by it"};
    }
    // The default result stands for a listing with at least one file.
    return {};
}

void FileRestoration::GetFilesModifiedByConnection(const ConnectionInfo& connection,
                                                   const ModifiedFileFunction& onFile)
{
    ListModifiedFiles(true, connection.connectionId, ConnectionText(connection), onFile);
}

// Asks for the number of files, fetches them page by page and calls back only when all pages are
// in. Returns the failure's text, or nothing on success; after a failure the callback has not been
// called at all.
template <class Who>
std::optional<std::string> FileRestoration::ListModifiedFiles(bool connection, std::uint64_t id, const Who& who,
                                                              const ModifiedFileFunction& onFile)
{
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << "Couldn't retrieve the number of files modified by " << who << ": Session not created";
        return "Session not created";
    }
    const VardenoGuid sessionId = session_->GetSessionId();
    std::uint32_t count = 0;
    const std::uint32_t countStatus = connection
                                          ? api_->VardenoGetNumberOfModifiedFilesByConnection(sessionId, id, count)
                                          : api_->VardenoGetNumberOfModifiedFilesByProcess(sessionId, id, count);
    if (countStatus != 0) {
        LOG_WARNING << "Couldn't retrieve the number of files modified by " << who << ": "
                    << GetWin32ErrorText(countStatus);
        return Logging::ToUtf8(GetWin32ErrorText(countStatus));
    }

    // One zero-filled buffer for the largest page, sizes in 64 bits; a page holds at most
    // ListingPageFiles entries, so its size always fits the library's 32-bit size.
    const std::uint32_t pageFiles = std::min(count, ListingPageFiles);
    // Room for one entry more than the page holds, plus 4 bytes: for 3 files that is 4 x 65,536 +
    // 4 = 262,148.
    const std::uint64_t capacity = std::uint64_t{pageFiles} * EntryBytes + EntryBytes + 4;
    const auto buffer = std::make_unique<std::uint8_t[]>(capacity);
    auto* files = reinterpret_cast<VardenoModifiedFiles*>(buffer.get());

    std::vector<std::wstring> paths;
    std::uint32_t first = 0;
    // A count of 0 asks for no page: the library refuses an empty range (87), which is no failure
    // of the listing and must not read as one.
    while (first < count) {
        // If a page held 100 files, 250 of them would be asked for as 100, 100 and 50.
        const std::uint32_t asked = std::min(count - first, ListingPageFiles);
        const VardenoModifiedFilesRange range{first, asked};
        // Computed for this request and not above the buffer's capacity, as no request asks for
        // more files than the first page.
        auto bufferSize = static_cast<std::uint32_t>(std::uint64_t{asked} * EntryBytes + EntryBytes + 4);
        const std::uint32_t status =
            connection ? api_->VardenoGetModifiedFilesByConnection(sessionId, id, range, files, bufferSize)
                       : api_->VardenoGetModifiedFilesByProcess(sessionId, id, range, files, bufferSize);
        if (status != 0) {
            LOG_WARNING << "Couldn't retrieve files modified by " << who << ": " << GetWin32ErrorText(status);
            return Logging::ToUtf8(GetWin32ErrorText(status));
        }
        // Limits the entries read to the number asked for, whatever count the driver wrote, so the
        // loop stays within the buffer.
        const std::uint32_t delivered = std::min(files->count, asked);
        for (std::uint32_t index = 0; index < delivered; ++index) {
            std::wstring path = EntryPath(files, index);
            // Empty entries are dropped but still counted as delivered, so the next range starts
            // behind them.
            if (!path.empty()) {
                paths.push_back(std::move(path));
            }
        }
        // A page without entries would leave the position unchanged and repeat the same request
        // for ever. The listing then ends with fewer files than announced.
        if (delivered == 0) {
            break;
        }
        // Moves on by what came, not by what was asked: 60 delivered of 100 makes the next range
        // start at 60.
        first += delivered;
    }

    std::string listed;
    for (const std::wstring& path : paths) {
        if (onFile) {
            // The callback gets the driver's announced number, which can be larger than the number
            // of calls.
            onFile(count, path);
        }
        listed += (listed.empty() ? "\"" : ", \"") + Common::Windows::EscapedUtf8(path) + "\"";
    }
    LOG_INFO << (connection ? "Connection " : "Process ") << who << " has modified the following files: " << listed;
    return std::nullopt;
}

// The callback runs under the shared lock and gets references into the record, so it has to copy
// what it keeps and must not call a method that changes the records. Returns false only when there
// is no record.
bool FileRestoration::GetAffectedFiles(const ProcessInfo& process, const AffectedFileStateFunction& onFile)
{
    std::shared_lock records(recordsLock_);
    const auto& byId = records_.get<ById>();
    const auto found = byId.find(process.internalId.Value());
    if (found == byId.end()) {
        LOG_WARNING << "Cannot retrieve affected files as the restoration process " << process << " cannot be found";
        return false;
    }
    if (onFile) {
        for (const AffectedFile& file : found->affectedFiles) {
            onFile(found->affectedFiles.size(), file.path, file.info);
        }
    }
    return true;
}

void FileRestoration::RemoveRecoveryPathSymlinks(const ProcessInfo& process)
{
    const auto information = session_->GetBasicSessionInformation();
    if (!information || !information->recoveredFilesFolder) {
        return;
    }
    const std::wstring& folder = *information->recoveredFilesFolder;
    // Many files share a folder; remembering folders by folded name checks each of them once.
    std::set<std::wstring> swept;
    GetFilesModifiedByProcess(process, [&](std::uint64_t, const std::wstring& path) {
        // The driver restores local files in place; only copies of network files land in the folder.
        if (!IsNetworkPath(path)) {
            return;
        }
        const auto part = RecoveredPart(path);
        if (!part) {
            LOG_WARNING << "Skipping the symlink check for " << QuotedForLog(path)
                        << " as its path leads out of the recovered files folder " << QuotedForLog(folder);
            return;
        }
        // Only the folder is checked: for \\server\share\dir\a.txt and C:\Restored it is
        // C:\Restored\server\share\dir.
        const std::wstring parent = Paths::ParentPath(Paths::JoinPath(folder, *part));
        if (swept.insert(Paths::FoldCase(parent)).second) {
            RemoveSymlinkPath(parent, folder);
        }
    });
}

// A failure is logged and not returned, so callers go on as if the snapshots were dealt with.
void FileRestoration::CleanupSnapshots(const ProcessInfo& process)
{
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << "Failed to cleanup snapshots of files affected by " << process << ": Session not created";
        return;
    }
    const std::uint32_t status =
        api_->VardenoCleanupSnapshotsByProcess(session_->GetSessionId(), process.internalId.Value());
    LOG_INFO << "Cleaning up snapshots of files affected by " << process << ": " << Outcome(status);
}

void FileRestoration::ReleaseSnapshots(const ProcessInfo& process)
{
    // On "restore", behind a restore asked for before: its request has run to its end before the
    // snapshots it writes back go.
    if (!executor_.Post([this, process] {
            LOG_INFO << "No restore of the files changed by " << process << " is to come: letting its snapshots go";
            CleanupSnapshots(process);
        })) {
        LOG_WARNING << "The snapshots of files affected by " << process
                    << " are not let go: the service is stopping";
    }
}

boost::optional<RestoreState> FileRestoration::GetRestoreState(const ProcessInfo& process)
{
    std::shared_lock records(recordsLock_);
    const auto& byId = records_.get<ById>();
    const auto found = byId.find(process.internalId.Value());
    if (found == byId.end()) {
        LOG_WARNING << "Can't retrieved restore state of files affected by process " << process;
        return boost::none;
    }
    // Empty as well when the record exists but its count does not.
    return ReportedState(*found);
}

void FileRestoration::MarkRestorationProcessDead(const ProcessInfo& process)
{
    // The lock is exclusive because the record is changed. A repeated notice moves the time of
    // death forward, and an unknown process is passed over silently.
    std::unique_lock records(recordsLock_);
    const auto& byId = records_.get<ById>();
    const auto found = byId.find(process.internalId.Value());
    if (found != byId.end()) {
        found->deadTime = Nanoseconds(clock_);
        found->dead = true;
    }
}

void FileRestoration::RemoveDeadRestorationProcesses(std::int32_t minutes)
{
    std::unique_lock records(recordsLock_);
    LOG_INFO << "Removing dead restoration process from restoration process cache...";
    const std::int64_t now = Nanoseconds(clock_);
    // In 128 bits: a lifetime of many minutes passes the range of 64-bit nanoseconds.
    const __int128 lifetime = static_cast<__int128>(minutes) * 60'000'000'000;
    auto& inOrder = records_.get<1>();
    for (auto it = inOrder.begin(); it != inOrder.end();) {
        // With 10 minutes the limit is 600,000,000,000 ns, and a record exactly that old goes.
        // With 0 minutes each dead record goes at once.
        if (it->dead && static_cast<__int128>(now) - it->deadTime >= lifetime) {
            // The id is read before the record is erased.
            EraseHandleRestoreCount(it->id);
            it = inOrder.erase(it);
        } else {
            ++it;
        }
    }
}

// The caller holds recordsLock_, shared or exclusive. The order of the tests matters: while
// results wait for their handlers the answer is Restoring, even for a request that failed. After
// that a failed or incomplete request outweighs the state derived from the files.
boost::optional<RestoreState> FileRestoration::ReportedState(const RestorationProcess& record) const
{
    const auto count = HandleRestoreCount(record.id, "Can't retrieved handle restore count for process internal id ");
    if (!count) {
        return boost::none;
    }
    if (*count > 0) {
        return RestoreState::Restoring;
    }
    if (record.incomplete || record.restoreFailed) {
        return RestoreState::RestoredUnsuccessfully;
    }
    return record.state;
}

boost::optional<std::uint32_t> FileRestoration::HandleRestoreCount(std::uint64_t id, const char* warning) const
{
    std::shared_lock counts(countLock_);
    const auto found = handleRestoreCounts_.find(id);
    if (found == handleRestoreCounts_.end()) {
        LOG_WARNING << warning << InternalId(id);
        return boost::none;
    }
    return found->second;
}

void FileRestoration::ResetHandleRestoreCount(std::uint64_t id)
{
    std::unique_lock counts(countLock_);
    handleRestoreCounts_[id] = 0;
}

// Drops the kept results along with the count, so that none is left for a process without a
// record.
void FileRestoration::EraseHandleRestoreCount(std::uint64_t id)
{
    std::unique_lock counts(countLock_);
    handleRestoreCounts_.erase(id);
    arrivedResults_.erase(id);
}

void FileRestoration::DecrementHandleRestoreCount(std::uint64_t id)
{
    std::unique_lock counts(countLock_);
    const auto found = handleRestoreCounts_.find(id);
    if (found == handleRestoreCounts_.end()) {
        LOG_WARNING << "Can't decrement handle restore count for process internal id " << InternalId(id);
        return;
    }
    // The count is unsigned: lowering 0 would wrap, and the process would read as Restoring from
    // then on.
    if (found->second > 0) {
        --found->second;
    }
}

}  // namespace Morvane::Dravik::Tervalis::Windows
