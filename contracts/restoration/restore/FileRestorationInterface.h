#pragma once

// Restoration of the files a malicious process changed, from the driver's snapshots: one record
// per suspicious process with the files the driver reports as changed by it, a restore request,
// the driver's per-file results and the restore state they add up to
// (restoration/restore/FileRestoration.h).
//
//   restoration->restorationHandler = [&](auto& source, auto& target, auto& process, bool ok) {
//       restoration->OnFileRestored(source, target, process, ok);
//   };
//   restoration->AddRestorationProcess(process, {});           // lists the process's files
//   restoration->RestoreFiles(process, true, [] { ... });      // returns at once; restores on "restore"
//   restoration->GetRestoreState(process);                      // Restoring, then RestoredSuccessfully
//   restoration->RemoveRestorationProcess(process);             // snapshots cleaned up unless all restored
//   restoration->ReleaseSnapshots(process);                     // no restore to come: after those asked, cleaned up
//
// Only the internalId of a ProcessInfo selects a record. Per-file functions and the completion
// may be empty; they run while the records lock is held and must not call back into the object.
// Unknown processes, a missing driver session and driver failures are logged, never thrown.

#include "contracts/restoration/restore/FilesToRestore.h"
#include "contracts/restoration/restore/RestoreState.h"

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace Morvane::Dravik::Tervalis {

class FileRestorationInterface {
public:
    // The state of one affected file.
    struct RestoreInfo {
        std::wstring restoredPath;                       // where the driver put the file; empty until its result
        RestoreState state = RestoreState::NotStarted;

        friend bool operator==(const RestoreInfo&, const RestoreInfo&) = default;
    };

    // (changed file, restored copy, process, success)
    using RestorationHandler =
        std::function<void(const std::wstring& source, const std::wstring& target, const ProcessInfo& process, bool success)>;
    // (path) of each file the driver lists for the process
    using AffectedFileFunction = std::function<void(const std::wstring& path)>;
    // (number of files listed, path)
    using ModifiedFileFunction = std::function<void(std::uint64_t count, const std::wstring& path)>;
    // (number of affected files of the record, path, its state)
    using AffectedFileStateFunction =
        std::function<void(std::uint64_t count, const std::wstring& path, const RestoreInfo& info)>;
    using Completion = std::function<void()>;

    // Set by the backend core to call OnFileRestored; the driver monitor calls it, when set, for
    // every restoration result of a process it knows, on a driver callback thread.
    RestorationHandler restorationHandler;

    virtual ~FileRestorationInterface() = default;

    // The driver session is gone: every record and count is dropped, without driver calls.
    virtual void OnSessionDeleted() = 0;
    // Makes a record for the process (replacing one that exists) and lists its changed files,
    // calling `onFile` for each.
    virtual void AddRestorationProcess(const ProcessInfo& process, const AffectedFileFunction& onFile) = 0;
    // Posts the restore to the "restore" executor and returns. With `reuse` an existing record is
    // restored as it is; without it the record is made afresh and listed again. The completion
    // runs on that executor when the request ends.
    virtual void RestoreFiles(const ProcessInfo& process, bool reuse, Completion completion) = 0;
    // One driver result: counted at once on the calling thread, recorded on the executor.
    virtual void OnFileRestored(const std::wstring& source, const std::wstring& target, const ProcessInfo& process,
                                bool success) = 0;
    // Forgets the record; asks the driver to clean the snapshots up unless every file came back.
    virtual void RemoveRestorationProcess(const ProcessInfo& process) = 0;
    // Asks the driver which files the process changed.
    virtual void GetFilesModifiedByProcess(const ProcessInfo& process, const ModifiedFileFunction& onFile) = 0;
    // What a restore of the process's files would find: files, none, or a listing the driver
    // refused. Asks the driver; the records stay as they are.
    virtual FilesToRestore FindFilesToRestore(const ProcessInfo& process) = 0;
    // Asks the driver which files on this machine's shares the connection changed.
    virtual void GetFilesModifiedByConnection(const ConnectionInfo& connection, const ModifiedFileFunction& onFile) = 0;
    // Each affected file of the record in the order it was listed; false when there is no record.
    virtual bool GetAffectedFiles(const ProcessInfo& process, const AffectedFileStateFunction& onFile) = 0;
    // Removes links on the way to where the driver puts restored copies of network files.
    virtual void RemoveRecoveryPathSymlinks(const ProcessInfo& process) = 0;
    // Asks the driver to drop the process's snapshots; the records are not touched.
    virtual void CleanupSnapshots(const ProcessInfo& process) = 0;
    // No restore of the process's files is to come (the user let it run or closed its threat, the
    // threat expired, the settings do not restore it): posted behind the restores asked for
    // before it on "restore", asks the driver to drop the process's snapshots (CleanupSnapshots),
    // so that none is kept for a restore that never comes. The records are not touched.
    virtual void ReleaseSnapshots(const ProcessInfo& process) = 0;
    // The process's restore state; Restoring while driver results wait to be recorded. None
    // when there is no record.
    virtual boost::optional<RestoreState> GetRestoreState(const ProcessInfo& process) = 0;
    // Stamps the record, if any, with the time the process stopped.
    virtual void MarkRestorationProcessDead(const ProcessInfo& process) = 0;
    // Forgets the records of processes stopped at least `minutes` ago, without a clean-up.
    virtual void RemoveDeadRestorationProcesses(std::int32_t minutes) = 0;
};

}  // namespace Morvane::Dravik::Tervalis
