#pragma once

// The real processes a scenario starts, known by the names the scenario gives them. Each is a
// child of the stand-in, or of another scenario process that is the stand-in's own program
// (ScenarioProcessHelper.h), started from an absolute program path with its arguments
// (ProgramSpawn.h). A process of the stand-in's own program can be given real threads and can
// start children of its own. Every process still running is ended (SIGKILL), and the stand-in's
// own children collected, when the table is destroyed or EndAll is called; and when the program
// ends without either (killed), its children are killed by the kernel, and theirs in turn: the
// table starts them on a thread of its own that lives as long as it does (SpawningThread).
//
// While a process runs, a watcher thread of the table looks at it every few milliseconds (at once
// when it ends, and not while the table's other callers look more often): it notes the first time the process is seen stopped (SIGSTOP or frozen, as the
// service's suspension does), whether it is stopped now, and its end. The stand-in's own child
// reports its stops, continues and end through waitid; with SIGCHLD blocked in every thread of
// the program (as the serving stand-in blocks it; the table reads it when the thread that makes
// the table blocks it), its stop is also taken from its SIGCHLD, so that a stop followed at once
// by a kill is still seen. What is not seen: a process killed before the stop took hold was
// never stopped (its record has no stop, rightly); the kernel keeps one pending SIGCHLD, so a
// stop that comes while the SIGCHLD of another child's change waits to be read, and is followed
// by a kill before the watcher looks, is lost; without SIGCHLD blocked only the waitid reports
// count, and a stop and kill between two looks leave only the end. A child of another scenario
// process is looked at in /proc, so its stop is seen only while it lasts. A process that ends
// other than by Stop or EndAll is handed to the end observer, as a driver reports a process that
// ends. A process counts as ended once it has been sent SIGKILL or every thread of it has ended,
// also while a thread of it that a tracer holds (an injected thread suspended alone) keeps it from
// being collected and its pidfd from showing the end: it can write nothing more, so no step acts
// for it from then on; the stand-in's own child is collected once the tracer lets the thread go.
// Such a process is recorded as ended once its main thread has ended (its exit code is how the
// process ended) and every other thread has ended or is ending. A process killed as a whole
// (SIGKILL pending for it, traced or not), or a traced one whose threads are all ending, is
// waited on as a stopped one is until its end is recorded, however long its threads take to go.
// /proc is read only for a process whose pid cannot have been reused: an uncollected child of the
// stand-in, or one whose pidfd has not shown its end (looked at again after the read). A process
// whose /proc files are gone by the time they are read (collected by its parent since the look)
// counts as ended; one whose files cannot be read for another reason (no descriptor free) is
// as it was last seen until a later look reads them; no read of /proc throws.
//
//   ScenarioProcesses processes;
//   processes.SetHelperProgram("/proc/self/exe" resolved);
//   processes.Start("dropper", {}, {}, {.threads = 2, .helper = true});
//   processes.Start("payload", "/usr/bin/sleep", {"3600"}, {.parent = "dropper"});
//   processes.Stop("payload");

#include "kernel/win/vardeno/sim/scenario/ProcState.h"
#include "kernel/win/vardeno/sim/scenario/ProcessTimeline.h"
#include "kernel/win/vardeno/sim/scenario/ProgramSpawn.h"
#include "platform/fs/FileDescriptor.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace Morvane::Platform::DriverSim::Scenario {

struct StartedProcess {
    std::string name;
    pid_t pid = 0;
    pid_t parentPid = 0;
    std::uint64_t id = 0;        // the driver's id of it (DriverProcessId.h)
    std::uint64_t parentId = 0;  // its parent's: the stand-in's, or the scenario process that started it
    std::filesystem::path program;
    std::vector<std::string> arguments;
    bool running = true;
    std::optional<int> exitStatus;  // the wait status once collected (the stand-in's children)
    std::vector<std::uint32_t> threads;  // the ids of the threads it was given, in order
    bool helper = false;                 // the stand-in's own program, obeying the stand-in
    bool stopped = false;                // stopped (SIGSTOP) or frozen when last looked at
    ProcessTimeline timeline;
};

struct StartOptions {
    std::string parent;         // the scenario process that starts it; empty: the stand-in
    std::uint32_t threads = 0;  // threads to give it (the stand-in's own program only)
    bool helper = false;        // the stand-in's own program rather than the program given
    bool busy = false;          // the threads spin rather than wait
};

class ScenarioProcesses {
public:
    // readProcFile: every read of /proc the table makes (ProcState.h), ProcFiles::Read when none is
    // given (tests give their own).
    explicit ScenarioProcesses(ProcFileReader readProcFile = {});

    // How many processes that have ended the table keeps (for Find, List and the status): past
    // it, those that ended earliest are forgotten, so that neither its memory nor the watcher's
    // looks grow with the processes that ran.
    static constexpr std::size_t kEndedKept = 1024;
    ~ScenarioProcesses();
    ScenarioProcesses(const ScenarioProcesses&) = delete;
    ScenarioProcesses& operator=(const ScenarioProcesses&) = delete;

    // The stand-in's own program, which processes with options.helper run.
    void SetHelperProgram(const std::filesystem::path& program);

    // Starts the program; StepFailure when the name belongs to a running process, the program
    // is not an absolute path to an executable file, the parent cannot start children, or the
    // start fails; ProcessOpenFailure when the process started cannot be opened to be named (no
    // descriptor free), and it is ended.
    StartedProcess Start(const std::string& name, const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, const StartOptions& options = {});

    // Ends the named process (SIGKILL) and collects it; the record as it ends. StepFailure
    // for a name that no process of the table has.
    StartedProcess Stop(const std::string& name);

    // The named process, running or ended; collects children that ended on their own.
    std::optional<StartedProcess> Find(const std::string& name);
    std::vector<StartedProcess> List();

    // Ends and collects every running child.
    void EndAll();

    // Called, on whichever thread notices it and outside the table's lock, with the record of
    // each process that ended other than by Stop or EndAll.
    using EndObserver = std::function<void(const StartedProcess&)>;
    void SetEndObserver(EndObserver observer);

    // A file change was played for the named process, in a step begun at `begun`: counted,
    // timed when it is the first, and counted as made before the process was first stopped
    // unless a stop had been seen by the time the step began.
    void NoteChange(const std::string& name, std::chrono::steady_clock::time_point begun, bool stopSeenBefore);

    // The driver restored a file the process with this id changed: counted and timed.
    void NoteRestore(std::uint64_t processId);

    // Waits while the named process is stopped (or ending: killed, or held by a tracer and ending),
    // until it continues or ends or giveUp says so; giveUp is asked only while it waits. Its
    // record then. Nothing for a name no process of the table has.
    std::optional<StartedProcess> WaitWhileStopped(const std::string& name, const std::function<bool()>& giveUp);

private:
    struct Entry;
    using Clock = std::chrono::steady_clock;
    // Collects the processes that have ended and looks whether the others are stopped; the
    // records of those that ended other than by the table's own doing. Under the lock. The stops
    // the pending SIGCHLDs tell of are read after the ends are collected and before they are
    // recorded, so that a process stopped and ended before anyone looked is still recorded as
    // stopped, whichever thread collects it.
    std::vector<StartedProcess> Refresh();
    // Notes the entry's end in the order of ends, once; under the lock.
    void KeepEnded(const std::string& name, Entry& entry);
    // Forgets the entries that ended earliest past kEndedKept; under the lock.
    void ForgetEarliestEnded();
    void ReportEnds(const std::vector<StartedProcess>& ended);
    void EndAndRecord(Entry& entry);
    static void End(Entry& entry);
    void StartWatcher();
    void Watch();

    // SIGCHLD, when every thread of the program blocks it (invalid otherwise).
    const FileDescriptor childSignals_;
    const ProcFileReader readProcFile_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::filesystem::path helperProgram_;
    std::map<std::string, std::unique_ptr<Entry>> processes_;
    // The ends seen, earliest first, by turn and name: at most kEndedKept ended entries are kept.
    std::deque<std::pair<std::uint64_t, std::string>> endedOrder_;
    std::uint64_t endedTurns_ = 0;
    EndObserver endObserver_;
    std::thread watcher_;
    bool quit_ = false;
    Clock::time_point lastLook_;  // the last Refresh, whichever thread made it
    // Its thread ends with the table, after the destructor has ended the processes it started.
    SpawningThread spawner_;
};

}  // namespace Morvane::Platform::DriverSim::Scenario
