#pragma once

// Carries out one step of a scenario on real processes and files: finds who acts, has the driver
// play and record the file and folder changes, sends the step's notifications and writes the
// report's text as it goes (what it did, then what the sessions answered).
//
//   StepRunner runner(world, driver, step, salt, pids);
//   runner.Run();                 // throws StepFailure (or another std::exception) when the step fails
//   report.text = runner.Written();  // "write C:\Users\Public\Documents\a.txt by attacker (pid 4242): ..."
//
// One runner per step, on the player's thread. What Written gives after a failure is what the
// step did before it failed.

#include "kernel/win/vardeno/sim/scenario/ContentCipher.h"
#include "kernel/win/vardeno/sim/scenario/PidNamedProcesses.h"
#include "kernel/win/vardeno/sim/scenario/Scenario.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioDriver.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioPath.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioWorld.h"

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

namespace Morvane::Platform::DriverSim::Scenario {

class StepRunner {
public:
    // abandoned: whether the replay has been given up (its client went away); a wait step ends
    // then, as it does when the stand-in stops.
    // pids: the processes the replay names by their pid.
    StepRunner(ScenarioWorld& world, ScenarioDriverInterface& driver, const Step& step, const ReplaySalt& salt,
               PidNamedProcesses& pids, std::function<bool()> abandoned = {})
        : world_(world), driver_(driver), step_(step), salt_(salt), pids_(pids), abandoned_(std::move(abandoned))
    {
    }

    // Carries the step out; StepFailure when it fails.
    void Run();

    // What the report says so far.
    std::string Written() const { return text_.str(); }

private:
    std::uint32_t ActorPid() const { return actor_.pid; }

    // Adds what the sessions answered to the report.
    void Report(const DriverOutcome& outcome, const char* nobody);

    DriverOutcome Notify(const Api::Notification& notification);

    // A question whose denial stops the operation it asks about.
    void NotifyAndObey(const Api::Notification& notification);

    void Subject(const std::string& what);

    ResolvedPath Resolve(const std::string& path);

    enum class Use { Asked, Read, Changed };

    // The file the step acts on, named in the report; when it exists and the step does more than
    // ask about it, a regular file with a single name.
    ResolvedPath File(const std::string& path, Use use);

    FileActivity Activity(FileActivity::Kind kind, const ResolvedPath& file);

    // What came of a change the driver carried out: StepFailure when it refused or the change
    // failed, the report otherwise.
    void Carried(const DriverOutcome& outcome, const std::string& thing);

    void Play(const FileActivity& activity) { Carried(driver_.PlayFile(actor_, activity), "file"); }

    void PlayFolder(const FolderActivity& activity) { Carried(driver_.PlayFolder(actor_, activity), "folder"); }

    // The two files of a rename or replace, the first named in the report; one volume holds both.
    std::pair<ResolvedPath, ResolvedPath> FilePair(const std::string& first, const std::string& second);

    // One per kind of step: processes and connections,
    void Do(const StartStep& start);
    void Do(const StopStep& stop);
    void Do(const ConnectStep& connect);
    // files and folders,
    void Do(const CreateStep& create);
    void Do(const ReadStep& read);
    void Do(const WriteStep& write);
    void Do(const OverwriteStep& overwrite);
    void Do(const TruncateStep& truncate);
    void Do(const FolderStep& step);
    void Do(const RenameStep& rename);
    void Do(const ReplaceStep& replace);
    void Do(const DeleteStep& remove);
    // questions to the sessions and what the driver reports,
    void Do(const AskFileStep& ask);
    void Do(const AskProcessStep& ask);
    void Do(const AskThreadStep& ask);
    void Do(const AskRegistryStep& ask);
    void Do(const DiskWriteStep& write);
    void Do(const RemoteThreadStep& remote);
    void Do(const StackTraceStep& trace);
    // the driver's own operations, and waiting.
    void Do(const RestoreStep&);
    void Do(const CleanupStep&);
    void Do(const WaitStep& wait);

    ScenarioWorld& world_;
    ScenarioDriverInterface& driver_;
    const Step& step_;
    const ReplaySalt& salt_;
    PidNamedProcesses& pids_;
    std::function<bool()> abandoned_;
    ActorIdentity actor_;
    std::ostringstream text_;
};

}  // namespace Morvane::Platform::DriverSim::Scenario
