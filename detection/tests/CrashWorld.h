#pragma once

// The world a crash test ends a run of the service in, and the run itself, as crash-consistency
// tests of storage engines end a write at each of its steps.
//
//   Crash::World world(Crash::Kind::MultiInjection);
//   Crash::Steps steps(3);                                  // the run dies at its third step
//   Crash::Run first(world, steps, {false, true, true}, {});
//   first.StartSession({"SESSION-1", false});
//   steps.Arm();                                            // steps are counted from the detection
//   try { first.Detect(); } catch (const Crash::Death&) {}
//   world.Die(first.Driver());                              // what the death does to the world
//   world.TakePids();                                       // innocent processes take ended pids
//   Crash::Steps again;
//   again.beforeEach = [&] { world.RunOn(next.Driver()); }; // the attacker's code goes on
//   Crash::Run next(world, again, {false, true, true}, {});
//   next.StartSession({"SESSION-1", true});                 // the session kept: its snapshots too
//
// One run is the suspicious-process manager with what crosses a death real: the record of
// suspended processes in a file, the process suspender (alone, or behind the family suspender
// that also holds an untrusted parent, as the service wires it) with the process control acting
// on real child processes (sleepers standing for the attacker A, its parent P, the injector I and
// the host H), and the user action manager. The driver's calls on injected threads answer as the
// driver library does on Linux (InjectedCodeDriver). A step is counted where it acts: each write
// of the record (its Replace seam), each call on injected threads, each stop, continue and kill of
// a whole process, each start of a restore. At step k the step throws Death before it acts (a
// write that dies is not written); from then on nothing of the dead run acts (the driver answers
// an error, no process opens, no write is made, no restore starts), so its objects are dropped as
// they are, their destructors included, without the orderly stop.
//
// What a death does (World::Die): the ptrace holds of the dead run's driver library go with it,
// so held injected code that was not marked to end with the service runs again, and marked code
// is ended with its host (PTRACE_O_EXITKILL); whole-process stops stay; what ended stays ended.
// The attacker's code (A's, or H's injected code) changes a document whenever it runs: once after
// a death, and before each step of a run that Steps::beforeEach hands to World::RunOn, until
// something stops, holds or ends it. The driver names each process by an id of its own that no
// later process takes (here, as the driver stand-in does, its start ticks above its pid:
// World::Id), and keeps what it knows of an ended process under that id. The pid of each ended
// process may be taken by an innocent process (World::TakePids, a real process started on that
// very pid) after a death or at any moment of a run (Run::TellStarts tells the run of it, as the
// driver tells a start); the driver names the innocent by an id of its own and lists its own
// document under it. The next run's driver session is the dead run's, taken over with its
// snapshots, or a new one (the session lost): then what was changed before is no longer
// restorable, and only what changes from then on is.
//
// Not thread-safe: one test thread drives a run, its executor and its restores (Drain).

#include "detection/tests/ManagerFixture.h"

#include "protection/suspension/ProcessControl.h"
#include "protection/suspension/ProcessSuspender.h"
#include "protection/suspension/SuspensionRecordFile.h"
#include "protection/testing/RecordingSession.h"
#include "protection/testing/RecordingTrustStatusChecker.h"
#include "protection/testing/RecordingVardenoAPI.h"
#include "protocol/actions/UserActionManager.h"

#include "common/testing/ChildAtPid.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::Crash {

using InternalProcessId = Common::ProcessID<Common::InternalTag>;

// Thrown by the step a run dies at, before the step acts.
struct Death {};

// The steps of one run, each named; the run dies at the chosen one.
class Steps {
public:
    // Dies at the step numbered deathAt (from 1); 0: never.
    explicit Steps(int deathAt = 0) : deathAt_(deathAt) {}

    // Steps are counted from now on; what comes before is not a step of the case.
    void Arm() { armed_ = true; }
    // Before a step acts: true to act, false once the run is dead (nothing acts any more);
    // runs beforeEach first, then throws Death at the chosen step.
    bool Take(const std::string& what);
    // The run dies after its last step (later on).
    void Die() { dead_ = true; }
    bool Dead() const { return dead_; }
    int Count() const { return static_cast<int>(taken_.size()); }
    bool DiedAtStep() const { return deathAt_ >= 1 && deathAt_ <= Count(); }
    const std::vector<std::string>& Taken() const { return taken_; }

    // What the world does meanwhile, before each step of an armed run (it takes no step itself).
    std::function<void()> beforeEach;

private:
    int deathAt_;
    bool armed_ = false;
    bool dead_ = false;
    std::vector<std::string> taken_;
};

enum class Kind { Plain, InjectedCode, MultiInjection };
enum class Role { Attacker, Injector, Host, Parent, SecondHost };
const char* NameOf(Role role);

class InjectedCodeDriver;

// What outlives a run: the processes, the documents they changed and those restored (what the
// driver session knows), and the record's file with the text last written to it.
class World {
public:
    // parent: the attacker A (Kind::Plain) has an untrusted parent P.
    explicit World(Kind kind, bool parent = false);
    // Whether pids can be chosen (root): else TakePids takes none.
    static bool CanTakePids();
    ~World();

    Kind GetKind() const { return kind_; }
    std::vector<Role> Roles() const;
    // The process as the driver names it (internal id: its start ticks above its pid), running or not.
    ProcessInfo Info(Role role);
    std::uint64_t Id(Role role) const;
    // The name of an id the runs give: a role ("A"), the innocent on a taken pid ("the innocent on
    // A's pid").
    std::string Name(std::uint64_t id) const;
    // Collects the child once it has ended.
    bool Alive(Role role);
    char State(Role role) const;
    void Kill(Role role);
    // A process of ours that a run ended: collected, so that its pid no longer reads as running.
    void Collect(std::uint32_t pid);

    // What a death does to the world (see the header), given what the dead run's driver held.
    void Die(const InjectedCodeDriver& driver);
    // The attacker's code that runs unheld (not stopped, not held by the driver, not ended)
    // changes one more document.
    void RunOn(const InjectedCodeDriver& driver);
    // A second host G that the injector I puts code into (Kind::MultiInjection), started now.
    void StartSecondHost();
    // Whether the role's code runs unheld now (the attacker A, the host H's injected code).
    bool RunsUnheld(Role role, const InjectedCodeDriver& driver);

    // An innocent process takes the pid of each role that has ended; how many did (none when
    // pids cannot be chosen: not root).
    int TakePids();
    bool PidTaken(Role role) const { return takers_.contains(role); }
    // The innocent on the role's pid as the driver names it (running); the role's pid is taken.
    const ProcessInfo& InnocentInfo(Role role) const { return innocents_.at(role); }
    std::uint64_t InnocentId(Role role) const { return InnocentInfo(role).internalId.Value(); }
    // The innocent on the role's pid: alive, and not stopped.
    bool InnocentUntouched(Role role) const;
    // The innocent's user stops it (SIGSTOP), as a user may; its state letter ('T' while stopped).
    void StopInnocent(Role role);
    char InnocentState(Role role) const;

    // The next run's driver session is a new one: what was changed so far cannot be restored.
    void LoseSession();
    // The documents the driver lists for a process it names by the id, in the current session.
    std::vector<std::wstring> Listed(std::uint64_t id) const;
    // The restore of what the driver lists for the id completed.
    void MarkRestored(std::uint64_t id);
    // The role's documents that were changed and are neither restored nor of a lost session.
    std::vector<std::wstring> Unrestored(std::uint64_t id) const;
    // How many of the role's documents were lost with the session (not restored before it ended).
    std::size_t LostWithSession(std::uint64_t id) const;

    const std::filesystem::path& RecordFile() const { return recordFile_; }

    std::map<std::uint64_t, std::vector<std::wstring>> changed;
    std::map<std::uint64_t, std::set<std::wstring>> restored;
    std::set<std::uint64_t> innocentRestored;  // the innocents whose documents a run restored
    std::string recordText;                    // as last written

private:
    void Start(Role role, const std::wstring& image, std::optional<Role> parent = std::nullopt);
    void Change(Role role);
    // The role whose id the id is; the role on whose pid the innocent of that id is.
    std::optional<Role> RoleOf(std::uint64_t id) const;
    std::optional<Role> InnocentOn(std::uint64_t id) const;

    Kind kind_;
    // A machine root of its own: the freezer's group of held processes is the root's, and a run
    // lets go of the held processes its record does not name.
    Morvane::Testing::ScopedMachineRoot root_;
    Morvane::Testing::TempDir folder_;
    std::filesystem::path recordFile_;
    std::map<Role, std::unique_ptr<Morvane::Testing::ChildProcess>> children_;
    std::map<Role, ProcessInfo> infos_;
    std::map<Role, std::unique_ptr<Morvane::Testing::ChildAtPid>> takers_;
    std::map<Role, ProcessInfo> innocents_;
    std::map<std::uint64_t, std::size_t> lostBefore_;
    std::map<std::uint64_t, std::size_t> lostUnrestored_;
};

// The driver's calls on injected threads as the driver library answers them on Linux: holds
// are counted per process and each resume gives one back (87 when none is held); a termination
// fails with 50 (not supported) and marks held code to end with the service (PTRACE_O_EXITKILL),
// until its last hold is given back. Every other call answers as the recording fake does.
class InjectedCodeDriver final : public Protection::Testing::RecordingVardenoAPI {
public:
    InjectedCodeDriver(Steps& steps, const World& world) : steps_(steps), world_(world) {}

    std::uint32_t VardenoSuspendProcessInjectedThreads(const VardenoGuid&, std::uint64_t process) override;
    std::uint32_t VardenoResumeProcessInjectedThreads(const VardenoGuid&, std::uint64_t process) override;
    std::uint32_t VardenoTerminateProcessInjectedThreads(const VardenoGuid&, std::uint64_t process) override;

    bool Holds(std::uint64_t id) const;
    bool EndsWithService(std::uint64_t id) const { return endsWithService.contains(id); }

    std::map<std::uint64_t, std::uint32_t> holds;
    std::set<std::uint64_t> endsWithService;

private:
    Steps& steps_;
    const World& world_;
};

// The settings of a run.
struct RunOptions {
    bool family = false;  // the family suspender, as the service wires it
};

class CountedProcessControl;
class CountedRestoration;

// One run of the service: the manager and what it acts through, wired as the service wires them.
class Run {
public:
    Run(World& world, Steps& steps, const Testing::DocumentFlags& flags, const RunOptions& options);
    ~Run();

    // The driver session started (its id, and whether it took over the record's session): what
    // an earlier run left is decided. `meanwhile` comes once those decisions are made, before
    // what they started (restores) or posted has run.
    void StartSession(const Protection::RunSession& session, const std::function<void()>& meanwhile = {});
    // The detection of the world's kind, as the heuristics report it.
    void Detect();
    // The same detection, with what it starts or posts left to run with the rest (Drain).
    void TellAgain();
    // The role as the driver tells it at a takeover when its information is refused (it has
    // ended): the driver's ids alone, ended, with no Windows id nor image.
    ProcessInfo Told(Role role) const;
    // The detection of the world's kind told (again) of the process as the driver names it, made
    // known to the collection as the process monitor knows it: the host, or the attacker, by that
    // process (the injector by its id).
    void DetectAs(const ProcessInfo& process);
    // The driver tells the starts of the innocents on taken pids that the run does not know yet.
    void TellStarts();
    // The driver tells the end of the role (its user ended it).
    void TellEnd(Role role);
    // The service lets go of what it holds, as at its stop or at the loss of its driver session:
    // every process it stopped is continued, held code marked to end is ended with its host.
    void LetGo();
    // The injector I puts code into the second host G (a thread the driver records), and G's
    // code is detected as I's.
    void InjectIntoSecondHost();
    // Runs what is posted, the restores' completions and the ends of processes until none is left.
    void Drain();

    struct Threat {
        Protocol::ThreatId id;
        std::set<std::uint64_t> named;  // the process alerted with it, and those the threat names
    };
    // The threats offered and not completed.
    std::vector<Threat> Threats();
    void Answer(Protocol::ThreatId id, Protocol::UserActionType action);
    // How many alerts of suspicious processes the run raised.
    std::size_t Alerts();

    const InjectedCodeDriver& Driver() const { return *driver_; }

private:
    InternalProcessId Id(Role role) const { return InternalProcessId(world_.Id(role)); }
    ProcessInfo Known(Role role);
    // The driver's notice of each process that ended, as the service handles it.
    bool DeliverEnds();

    World& world_;
    Steps& steps_;
    RunOptions options_;
    std::vector<std::uint64_t> ended_;
    Protection::Testing::RecordingProcessInfoCollection processes_;
    std::shared_ptr<Protection::Testing::RecordingSession> session_;
    std::shared_ptr<InjectedCodeDriver> driver_;
    std::shared_ptr<CountedProcessControl> control_;
    std::shared_ptr<Protection::SuspensionRecordFile> record_;
    Protection::Testing::RecordingTrustStatusChecker trust_;
    std::shared_ptr<Tervalis::Testing::RecordingFileInfoProvider> fileInfo_;
    std::unique_ptr<Protection::ProcessSuspenderInterface> suspender_;
    Tervalis::Testing::RecordingUserAlerter alerter_;
    Protection::Testing::RecordingProcessMonitor monitor_;
    Metrics::Testing::RecordingAnalyticsCollector analytics_;
    std::shared_ptr<Metrics::Testing::RecordingStatisticsCollector> statistics_;
    Testing::RecordingCloudWhiteList cloud_;
    std::shared_ptr<Common::Testing::RecordingHashCalculator> hashes_;
    Async::Testing::ManualExecutor executor_;
    Common::Testing::ManualClock clock_;
    Tervalis::Testing::RecordingFilteringListManager filteringLists_;
    std::shared_ptr<CountedRestoration> restoration_;
    std::unique_ptr<Protocol::UserActionManager> userActions_;
    std::unique_ptr<SuspiciousProcessManager> manager_;
};

// What the record holds, entry by entry: "H{injectedCodeHeld stopped} decided{A}".
std::string RecordText(const std::string& text, const World& world);

// The documents in one line: "C:\Data\a-1.txt, C:\Data\a-2.txt".
std::string FilesText(const std::vector<std::wstring>& files);

// Expects nothing of the innocent process on the role's taken pid to have been touched by the run:
// not stopped or ended, its code not held, its documents not restored, no threat naming it.
void ExpectInnocentUntouched(const World& world, const Run& run, Role role, const std::set<std::uint64_t>& named);

}  // namespace Morvane::Dravik::Tervalis::Detection::Crash
