#pragma once

// The file restoration over the driver's snapshots (contracts/restoration/restore/FileRestorationInterface.h):
// one record per suspicious process with the files the driver lists as changed by it, the
// restore request on the "restore" executor, and the driver's per-file results that set each
// file's state and, once all are in, the process's.
//
//   Windows::FileRestoration restoration(restoreExecutor, session, api, analytics, statistics, clock);
//   restoration.restorationHandler = [&](auto& source, auto& target, auto& process, bool ok) {
//       restoration.OnFileRestored(source, target, process, ok);
//   };
//   restoration.AddRestorationProcess(process, {});
//   restoration.RestoreFiles(process, true, [] { /* on "restore", when the request ends */ });
//
// Threads and locks: callers' threads, the driver's callback threads (OnFileRestored, which only
// counts the result and posts it) and the one thread of the "restore" executor, which runs every
// restore request and every result in posting order. Two reader/writer locks: the records lock,
// then the count lock inside it, never the other way. A restore request holds the records lock
// exclusively while the driver restores, so state queries wait for it; the driver's results are
// counted without that lock, so a query sees Restoring until every result that arrived has been
// recorded. Per-file functions and completions run under the records lock and must not call
// back into this object.
//
// Lifetime: the posted tasks use `this`. The owner keeps the object alive until the "restore"
// executor has stopped running (the backend assembly stops and joins its executors before it
// destroys the components); tasks still queued then are dropped unrun.
//
// Listings are read in pages of at most 1024 files; an empty entry of a listing is no file.
// Affected files are matched with letter case folded. Every request calls its completion when it
// ends, also when there was no file or no driver session (then the files end
// RestoredUnsuccessfully).
//
// A restore that cannot run is a failure, never "nothing to restore": a listing the driver did
// not give (no session, a lost session, an error), a restore request it refused. Each logs an
// error line with the process and the driver's error; the record's state, as queries see it,
// is RestoredUnsuccessfully, and the statistics count the files it names as failed. A record
// whose listing failed is listed again by the next restore, also with `reuse`. "No affected
// files were found" means the driver's listing was empty. When the session ends (lost, or
// deleted), each process whose files were not all restored is named in a warning: the snapshots
// were the session's.
//
// A stop of the service during a restore: the driver's results wait behind the restore request
// on "restore", and a stopped executor never runs them; so the request, once it ends after the
// executor refused a result, records the results that came meanwhile itself, and the log and
// the record say what came back.
//
// The statistics count each file of a process as restored once: a restore of the process again
// (a stop tried again lists and restores its files anew), or a later result that changes a
// file's outcome, reports only the files not counted before as restored (and the failures).

#include "contracts/restoration/restore/FileRestorationInterface.h"

#include "common/async/ExecutorInterface.h"
#include "common/time/ClockInterface.h"
#include "contracts/metrics/AnalyticsCollectorInterface.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "contracts/protection/driver/VardenoAPIInterface.h"
#include "contracts/protection/session/SessionInterface.h"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Morvane::Dravik::Tervalis::Windows {

class FileRestoration final : public FileRestorationInterface {
public:
    // The listing asks the driver for at most this many files at a time.
    static constexpr std::uint32_t ListingPageFiles = 1024;

    FileRestoration(Async::ExecutorInterface& executor, std::shared_ptr<Protection::SessionInterface> session,
                    std::shared_ptr<Protection::VardenoAPIInterface> api,
                    Metrics::AnalyticsCollectorInterface& analytics, Metrics::StatisticsCollectorInterface& statistics,
                    const Common::ClockInterface& clock);
    ~FileRestoration() override;
    FileRestoration(const FileRestoration&) = delete;
    FileRestoration& operator=(const FileRestoration&) = delete;

    void OnSessionDeleted() override;
    void AddRestorationProcess(const ProcessInfo& process, const AffectedFileFunction& onFile) override;
    void RestoreFiles(const ProcessInfo& process, bool reuse, Completion completion) override;
    void OnFileRestored(const std::wstring& source, const std::wstring& target, const ProcessInfo& process,
                        bool success) override;
    void RemoveRestorationProcess(const ProcessInfo& process) override;
    void GetFilesModifiedByProcess(const ProcessInfo& process, const ModifiedFileFunction& onFile) override;
    FilesToRestore FindFilesToRestore(const ProcessInfo& process) override;
    void GetFilesModifiedByConnection(const ConnectionInfo& connection, const ModifiedFileFunction& onFile) override;
    bool GetAffectedFiles(const ProcessInfo& process, const AffectedFileStateFunction& onFile) override;
    void RemoveRecoveryPathSymlinks(const ProcessInfo& process) override;
    void CleanupSnapshots(const ProcessInfo& process) override;
    void ReleaseSnapshots(const ProcessInfo& process) override;
    boost::optional<RestoreState> GetRestoreState(const ProcessInfo& process) override;
    void MarkRestorationProcessDead(const ProcessInfo& process) override;
    void RemoveDeadRestorationProcesses(std::int32_t minutes) override;

private:
    struct AffectedFile {
        std::wstring path;
        std::wstring key;  // the path with letter case folded
        mutable RestoreInfo info;
    };
    struct ByKey {};
    using AffectedFiles = boost::multi_index_container<
        AffectedFile,
        boost::multi_index::indexed_by<
            boost::multi_index::sequenced<>,
            boost::multi_index::hashed_unique<boost::multi_index::tag<ByKey>,
                                              boost::multi_index::member<AffectedFile, std::wstring, &AffectedFile::key>>>>;

    // The restoration record of one process; everything but the process can change in place.
    struct RestorationProcess {
        explicit RestorationProcess(const ProcessInfo& info) : process(info), id(info.internalId.Value()) {}

        ProcessInfo process;
        std::uint64_t id;
        mutable bool dead = false;
        mutable std::int64_t deadTime = 0;  // clock nanoseconds
        mutable RestoreState state = RestoreState::NotStarted;
        mutable AffectedFiles affectedFiles;
        mutable bool cleanupSnapshotsOnRemoval = true;
        mutable bool incomplete = false;
        // Why the driver did not list the files; none when it did.
        mutable std::optional<std::string> listingFailure;
        // The driver refused the restore request.
        mutable bool restoreFailed = false;
        // The statistics have had an outcome of its files.
        mutable bool reported = false;
        // The files (keys) the statistics have counted as restored, also by the records this one
        // replaced.
        mutable std::unordered_set<std::wstring> countedRestored;
    };
    struct ById {};
    using Records = boost::multi_index_container<
        RestorationProcess,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<
                boost::multi_index::tag<ById>,
                boost::multi_index::member<RestorationProcess, std::uint64_t, &RestorationProcess::id>>,
            boost::multi_index::sequenced<>>>;

    // A driver result that came and is not yet recorded.
    struct ArrivedResult {
        std::wstring source;
        std::wstring target;
        bool success = false;
    };

    // Records lock held exclusively for the next three.
    const RestorationProcess& Admit(const ProcessInfo& process, bool reuse);
    void Populate(const RestorationProcess& record, const AffectedFileFunction& onFile);
    void RunRestoreRequest(const RestorationProcess& record, const Completion& completion);
    void RunRestoreTask(const ProcessInfo& process, bool reuse, const Completion& completion);
    // After the driver refused a restore, and after the results it sent all the same: the files
    // without a result failed.
    void SettleFailedRestore(std::uint64_t id);
    // Records lock held. The outcome of the record's files to the statistics.
    void ReportRecovery(const RestorationProcess& record);
    // Records lock held. The warning for a record whose files the ended session took with it.
    void WarnFilesLost(const RestorationProcess& record) const;
    void HandleFileRestored(const std::wstring& source, const std::wstring& target, const ProcessInfo& process,
                            bool success);
    // Records lock held exclusively. The executor is stopping: the results that came during the
    // record's restore request are recorded now, since their tasks will never run.
    void RecordResultsLeftByTheStop(const RestorationProcess& record);
    // Takes the records lock. A result the stopping executor refused after its restore request
    // had ended (the driver may answer the request while a result is still being handed on) is
    // recorded here, as nothing else would.
    void RecordResultAfterItsRequest(const std::wstring& source, const std::wstring& target,
                                     const ProcessInfo& process, bool success);
    void RecordArrived(const RestorationProcess& record, const std::vector<ArrivedResult>& arrived);
    // Count lock held. Takes the first result for the file with that outcome from those arrived
    // for the record: false when there is none.
    bool TakeArrivedResult(std::uint64_t id, const std::wstring& source, bool success);
    void RecordResult(const RestorationProcess& record, const std::wstring& source, const std::wstring& target,
                      bool success);

    // The restore state of a record as queries see it (records lock held).
    boost::optional<RestoreState> ReportedState(const RestorationProcess& record) const;
    // Count lock taken inside.
    boost::optional<std::uint32_t> HandleRestoreCount(std::uint64_t id, const char* warning) const;
    void ResetHandleRestoreCount(std::uint64_t id);
    void EraseHandleRestoreCount(std::uint64_t id);
    void DecrementHandleRestoreCount(std::uint64_t id);

    // The driver's listing for a process (connection false) or a connection, read page by page;
    // why it failed, none when it was read.
    template <class Who>
    std::optional<std::string> ListModifiedFiles(bool connection, std::uint64_t id, const Who& who,
                                                 const ModifiedFileFunction& onFile);

    Async::ExecutorInterface& executor_;
    std::shared_ptr<Protection::SessionInterface> session_;
    std::shared_ptr<Protection::VardenoAPIInterface> api_;
    Metrics::AnalyticsCollectorInterface& analytics_;
    Metrics::StatisticsCollectorInterface& statistics_;
    const Common::ClockInterface& clock_;

    Records records_;                                                  // guarded by recordsLock_
    std::unordered_map<std::uint64_t, std::uint32_t> handleRestoreCounts_;  // guarded by countLock_
    std::unordered_map<std::uint64_t, std::vector<ArrivedResult>> arrivedResults_;  // guarded by countLock_
    std::unordered_set<std::uint64_t> requestsRunning_;  // guarded by countLock_: records whose request is in the driver
    // The executor refused a result: it is stopping.
    std::atomic<bool> executorStopped_{false};
    mutable std::shared_mutex recordsLock_;
    mutable std::shared_mutex countLock_;
};

}  // namespace Morvane::Dravik::Tervalis::Windows
