#pragma once

// The real processes a scenario starts, known by the names the scenario gives them. Each is a
// child of the stand-in, or of another scenario process that is the stand-in's own program
// (ScenarioProcessHelper.h), started from an absolute program path with its arguments
// (ProgramSpawn.h). A process of the stand-in's own program can be given real threads and can
// start children of its own. Every process still running is ended (SIGKILL), and the stand-in's
// own children collected, when the table is destroyed or EndAll is called.
//
//   ScenarioProcesses processes;
//   processes.SetHelperProgram("/proc/self/exe" resolved);
//   processes.Start("dropper", {}, {}, {.threads = 2, .helper = true});
//   processes.Start("payload", "/usr/bin/sleep", {"3600"}, {.parent = "dropper"});
//   processes.Stop("payload");

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace Morvane::Platform::DriverSim::Scenario {

struct StartedProcess {
    std::string name;
    pid_t pid = 0;
    pid_t parentPid = 0;
    std::filesystem::path program;
    std::vector<std::string> arguments;
    bool running = true;
    std::optional<int> exitStatus;  // the wait status once collected (the stand-in's children)
    std::vector<std::uint32_t> threads;  // the ids of the threads it was given, in order
    bool helper = false;                 // the stand-in's own program, obeying the stand-in
};

struct StartOptions {
    std::string parent;         // the scenario process that starts it; empty: the stand-in
    std::uint32_t threads = 0;  // threads to give it (the stand-in's own program only)
    bool helper = false;        // the stand-in's own program rather than the program given
};

class ScenarioProcesses {
public:
    ScenarioProcesses();
    ~ScenarioProcesses();
    ScenarioProcesses(const ScenarioProcesses&) = delete;
    ScenarioProcesses& operator=(const ScenarioProcesses&) = delete;

    // The stand-in's own program, which processes with options.helper run.
    void SetHelperProgram(const std::filesystem::path& program);

    // Starts the program; StepFailure when the name belongs to a running process, the program
    // is not an absolute path to an executable file, the parent cannot start children, or the
    // start fails.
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

private:
    struct Entry;
    void CollectEnded();
    static void End(Entry& entry);

    std::mutex mutex_;
    std::filesystem::path helperProgram_;
    std::map<std::string, std::unique_ptr<Entry>> processes_;
};

}  // namespace Morvane::Platform::DriverSim::Scenario
