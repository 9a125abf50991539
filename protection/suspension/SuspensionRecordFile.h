#pragma once

// The record of the processes the service holds stopped, kept in one JSON file of the data
// folder ("SuspendedProcesses.json"), so that the run after a crash or a kill of the service
// decides again on the processes the dead run left stopped.
//
//   SuspensionRecordFile record(dataFolder / "SuspendedProcesses.json");   // reads what is left
//   record.Add(process, SuspensionCause::SuspiciousProcess, {});   // written before the stop
//   record.Stopped(process.internalId);                            // written after it
//   record.OweRestore(process);                                    // before the attacker is ended
//   record.Remove(process.internalId);                             // resumed or ended
//   record.RestoreDone(process.internalId);                        // its files were restored
//   auto left = record.TakeLeftSuspensions({"0000001A-...", true});   // what the last run left
//
// Reading (at construction) tells for each of the file's processes what became of it: a process
// is the one recorded when its pid runs with the recorded start time (field 22 of
// /proc/<pid>/stat) in the recorded boot (/proc/sys/kernel/random/boot_id); it is stopped when
// its state there is "T" or it is in a frozen cgroup (platform/process/ProcessFreezer.h), else running; a pid that is gone or runs another start time has ended.
// It keeps the processes still stopped, every suspicious process and every process whose restore
// is owed; the others (a held process of another cause that ended or was continued, anything of
// another boot, whose snapshots the driver no longer holds) are dropped with an info line each,
// and the file is written without them. A warning says how many processes wait for the next
// decision. A process the freezer holds for this machine root that no kept entry names (its run
// died between the hold and the note, or the record was lost) is let go, with a warning: nothing
// would decide on it. A file that cannot be read as a record is set aside ("<name>.unreadable-<time>") and
// the record starts empty: with a warning when it is empty or not whole JSON (torn, as a machine
// crash can leave it, for the file is not flushed), else with an error line. A missing file is an
// empty record.
//
// Entries are keyed by the driver's internal id, which no later process takes: an entry of a process
// that has ended stays its own whatever process holds its pid now. A record of the earlier version,
// whose driver named processes by their pids, is read too; a process or host of it named by a pid
// that another process holds now is forgotten, with a line saying why, and one that still holds
// its pid is named by the driver's id for it from then on (the format beside the code that writes
// it, in the .cpp).
//
// Sessions: the file names the driver session of the run that wrote it, and each entry the session
// that keeps its files' snapshots (an entry without one, of an older record, is of an unknown
// session). TakeLeftSuspensions is given the next run's session: an entry of the earlier run's
// session, when that session was taken over, joins the new one; an entry of a session that was
// not taken over is left with LeftSession::Ended. Entries noted before the run's session is known
// join it then.
//
// Decided processes: for DecidedEarlier the file keeps, besides its entries, the processes whose
// entries it dropped after a decision that took effect (held as suspicious, restored, awaited the
// user; never one whose stop failed or never came) for DecidedWindow after that, with their
// session. A stop that fails (StopOutcome) takes the process out of them and marks its entry
// ("stopFailed"): it is not decided, in this run's record nor for a next run; a later stop that
// works makes it decided. The next run takes them, with its entries, as
// decided by an earlier run while its session is the one they belong to (taken over), for
// DecidedWindow after TakeLeftSuspensions (until then, however long the session takes to start).
//
// Every change is written at once, by a temporary file renamed over the record (0600), never
// flushed to the disk: the stop of a process does not wait for the disk. The rename keeps a
// service that dies from ever leaving a part; after a machine crash neither the stopped processes
// nor the driver's sessions exist any more, and a torn file is read as empty. A write that fails
// (a full disk, a missing folder) leaves the last good file, is logged as a warning, and answers
// false; the record in memory holds the change all the same.
//
// Stand-in: Windows tells a process apart by its creation time and has no boot id; a pid's start
// ticks count from the boot, so both are kept.
//
// Any thread: one mutex guards the entries and is held while the file is written.

#include "common/files/ReplaceFileContents.h"
#include "contracts/protection/suspension/SuspensionRecordInterface.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

class SuspensionRecordFile final : public SuspensionRecordInterface {
public:
    static constexpr const wchar_t* FileName = L"SuspendedProcesses.json";
    // How long a decided process is kept for DecidedEarlier: the driver delivers again, to the
    // client that takes its session over, the notices of the last 30 s before the earlier one died.
    static constexpr std::chrono::seconds DecidedWindow{60};

    // How the file is replaced (ReplaceFileContents by default), and the clock of the decided
    // processes' times (nanoseconds of CLOCK_BOOTTIME by default, which runs on across the
    // service's restarts within one boot): seams for tests.
    using Replace = std::function<bool(const std::filesystem::path&, const std::string&, unsigned mode, FileSync)>;
    using Clock = std::function<std::int64_t()>;

    explicit SuspensionRecordFile(std::filesystem::path file, Replace replace = nullptr, Clock clock = nullptr);

    bool Add(const ProcessInfo& process, SuspensionCause cause, const std::wstring& detail) override;
    bool Stopped(Common::ProcessID<Common::InternalTag> id) override;
    bool Remove(Common::ProcessID<Common::InternalTag> id) override;
    bool EndedWhileHeld(Common::ProcessID<Common::InternalTag> id) override;
    bool DecisionDone(Common::ProcessID<Common::InternalTag> id) override;
    bool AwaitUser(const ProcessInfo& process, const std::vector<ProcessInfo>& hosts = {}) override;
    bool InjectedInto(const ProcessInfo& injector, const std::vector<ProcessInfo>& hosts) override;
    bool InjectedCodeHeld(const ProcessInfo& host, bool held) override;
    bool HoldInjectedCode(const ProcessInfo& host) override;
    bool UserDone(Common::ProcessID<Common::InternalTag> id) override;
    bool OweRestore(const ProcessInfo& process) override;
    bool OweHostRestore(const ProcessInfo& host) override;
    bool RestoreDone(Common::ProcessID<Common::InternalTag> id) override;
    bool StopOutcome(const ProcessInfo& process, bool tookEffect) override;
    std::vector<LeftSuspension> TakeLeftSuspensions(const RunSession& session = {}) override;
    bool DecidedEarlier(const ProcessInfo& process) override;
    bool SessionDeleted() override;

    // The driver session the file names (of the run that wrote it last); nothing when none.
    std::optional<std::string> EarlierSession();

private:
    // A process as it runs: its start ticks tell it apart from a later process with its pid.
    struct Host {
        ProcessInfo process;
        std::uint64_t startTicks = 0;
    };
    struct Entry {
        ProcessInfo process;
        std::uint64_t startTicks = 0;
        std::string bootId;
        SuspensionCause cause = SuspensionCause::Unknown;
        std::wstring detail;
        bool restoreOwed = false;
        bool stopConfirmed = false;
        bool userEnded = false;
        // The stop the decision asked for failed: the process runs on undecided.
        bool stopFailed = false;
        std::vector<Host> hosts;  // of an injector whose threat awaits the user
        std::optional<std::string> session;  // "" until the run's session is known; none: unknown
        // A host whose injected code is held to be ended with the service.
        bool injectedCodeHeld = false;
        // A suspicious process that ended while held, before its decision had run.
        bool endedHeld = false;
        // A host held by its injected code for a decision on it: the process itself runs.
        bool injectedCode = false;
        bool Judged() const
        {
            return restoreOwed || userEnded || injectedCodeHeld || cause == SuspensionCause::SuspiciousProcess;
        }
        // What keeps the entry after its process is no longer held.
        bool Outlives() const { return restoreOwed || userEnded || injectedCodeHeld || endedHeld; }
        // Whether the decision on it took effect: it was held, restored or ended at the user's
        // answer, and no stop of it failed. A process noted for a stop that never came was not.
        bool TookEffect() const { return !stopFailed && (stopConfirmed || restoreOwed || userEnded); }
    };
    // A process an earlier decision was about, by what tells it apart.
    struct Decided {
        std::uint64_t internalId = 0;
        std::uint32_t pid = 0;
        std::uint64_t startTicks = 0;
        std::string bootId;
        std::optional<std::string> session;
        std::int64_t at = 0;  // Clock
    };

    void Load();
    // Mutex held. A new entry for the process as it runs now (start ticks 0 when it has ended).
    Entry NewEntry(const ProcessInfo& process, SuspensionCause cause, const std::wstring& detail) const;
    // Mutex held. Drops the entry; one that was judged is kept among the decided processes when
    // the decision took effect, else among the undecided ones.
    void Forget(std::map<std::uint64_t, Entry>::iterator entry);
    // Mutex held. A new or noted entry of the process with the flag set; written.
    bool Flag(const ProcessInfo& process, bool Entry::*flag);
    // Mutex held. The noted entry's flag cleared, the entry forgotten when nothing else keeps it;
    // written. Nothing for an entry not noted or without the flag.
    bool Unflag(std::uint64_t id, bool Entry::*flag);
    // Mutex held. The noted entry of the process, else a new one (of a suspicious process, held
    // by no stop of its own).
    Entry& EntryOf(const ProcessInfo& process);
    // Mutex held. The hosts as they run now; one that has ended with the start its entry here
    // gives, else none (0).
    std::vector<Host> HostsOf(const std::vector<ProcessInfo>& hosts) const;
    // Mutex held.
    bool Write();
    // Mutex held, after the entries are read: lets go of every process the freezer holds for this
    // machine root that no entry kept as stopped names.
    void ReleaseUnrecordedHolds();

    std::filesystem::path file_;
    Replace replace_;
    Clock clock_;
    std::mutex lock_;
    std::map<std::uint64_t, Entry> entries_;  // by internal id
    std::vector<LeftSuspension> left_;
    std::vector<Decided> decided_;            // written for the next run
    std::vector<Decided> undecided_;          // judged, their stop failed; decided once a stop works
    std::vector<Decided> earlier_;            // what earlier runs decided, for DecidedEarlier
    std::optional<std::int64_t> earlierUntil_;  // set once the run's session is known
    std::optional<std::string> fileSession_;  // the session the file names
    std::string session_;                     // the run's own; empty until known
};

}  // namespace Morvane::Dravik::Tervalis::Protection
