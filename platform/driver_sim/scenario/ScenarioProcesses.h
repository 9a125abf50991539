#pragma once

// The real processes a scenario starts, known by the names the scenario gives them. Each is a
// child of the stand-in, started from an absolute program path with its arguments, with the
// standard streams on /dev/null, the default signal dispositions and no signal blocked. Every
// child still running is ended (SIGKILL) and collected when the table is destroyed or EndAll
// is called.
//
//   ScenarioProcesses processes;
//   const StartedProcess& attacker = processes.Start("attacker", "/usr/bin/sleep", {"3600"});
//   processes.Stop("attacker");

#include <cstdint>
#include <filesystem>
#include <map>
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
    std::optional<int> exitStatus;  // the wait status once collected
};

class ScenarioProcesses {
public:
    ScenarioProcesses() = default;
    ~ScenarioProcesses();
    ScenarioProcesses(const ScenarioProcesses&) = delete;
    ScenarioProcesses& operator=(const ScenarioProcesses&) = delete;

    // Starts the program; StepFailure when the name belongs to a running process, the program
    // is not an absolute path to an executable file, or the start fails.
    StartedProcess Start(const std::string& name, const std::filesystem::path& program,
                         const std::vector<std::string>& arguments);

    // Ends the named process (SIGKILL) and collects it; the record as it ends. StepFailure
    // for a name that no process of the table has.
    StartedProcess Stop(const std::string& name);

    // The named process, running or ended; collects children that ended on their own.
    std::optional<StartedProcess> Find(const std::string& name);
    std::vector<StartedProcess> List();

    // Ends and collects every running child.
    void EndAll();

private:
    void CollectEnded();

    std::mutex mutex_;
    std::map<std::string, StartedProcess> processes_;
};

}  // namespace Morvane::Platform::DriverSim::Scenario
