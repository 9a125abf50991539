#pragma once

// Test support for the runs of tervalis_service under the service manager: the program installed
// with scripts/install-service in the test's machine root, sc and reg run as operators run them,
// the driver stand-in served there, and the service's log read back.
//
//   InstalledService service;              // a machine root of its own, installed
//   service.Sc({"start", InstalledService::Name});
//   service.WaitForState("STOPPED");
//   service.Log();                          // the newest log file, decompressed

#include "common/testing/ChildProcess.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Morvane::Tervalis::Testing {

class InstalledService {
public:
    static constexpr const char* Name = "MorvaneTervalisService";

    // Installs unless told not to.
    explicit InstalledService(bool install = true);
    // Kills a service process that is still there (and its supervisor: no restart follows), and
    // stops the stand-in.
    ~InstalledService();

    const std::filesystem::path& Root() const { return root_.Path(); }
    std::filesystem::path DataFolder() const { return root_.Path() / "drives/C/ProgramData/Morvane/Tervalis"; }
    std::filesystem::path LogFolder() const { return DataFolder() / "Logs"; }

    // scripts/install-service with the arguments and the environment's "NAME=value" entries
    // besides the test's own; both streams in `output`.
    Morvane::Testing::CommandResult Install(const std::vector<std::string>& arguments = {},
                                            const std::vector<std::string>& environment = {}) const;
    Morvane::Testing::CommandResult Sc(const std::vector<std::string>& arguments) const;
    Morvane::Testing::CommandResult Reg(const std::vector<std::string>& arguments) const;
    // Writes the value that lets the service be stopped.
    void AllowStop() const;

    // Waits (up to a minute) until `sc query` shows the state word ("RUNNING", "STOPPED").
    bool WaitForState(const std::string& state) const;
    // The exit code of the last run, as the manager keeps it.
    std::uint32_t ExitCode() const;
    // The process of the running service, or 0.
    pid_t ProcessId() const;

    // Log files of the log folder, oldest first, and the newest one's text (decompressed).
    std::vector<std::filesystem::path> LogFiles() const;
    std::string Log() const;

    // The local addresses ("127.0.0.1", "0.0.0.0", "::") at which the process listens on the
    // TCP port.
    std::vector<std::string> ListeningAddresses(pid_t process, std::uint16_t port) const;
    // Marks C: fixed in the volume table (a machine root on a memory file system is no volume).
    void MarkSystemDriveFixed() const;

    // A TCP port the kernel finds free on the loopback interface now.
    static std::uint16_t FreeLoopbackPort();
    // Writes the data folder's settings before the first start: the default settings with the
    // management interface at a port of its own, free now (the default port is one per machine);
    // the port.
    std::uint16_t UseOwnManagementPort() const;
    // The newest log once the service's management interface at the port has had it flushed
    // (POST /api/tervalis/v2/flushlogs, which asks no token); the log as it is when the request
    // fails.
    std::string FlushedLog(std::uint16_t port) const;

    // Serves vardeno_driver_sim in the machine root until StopDriver or the object goes.
    void ServeDriver();
    // Ends the stand-in by SIGTERM and checks that it exited with 0.
    void StopDriver();
    // `vardeno_driver_sim status` as text.
    std::string DriverStatus() const;

private:
    Morvane::Testing::ScopedMachineRoot root_;
    std::unique_ptr<Morvane::Testing::ChildProcess> driver_;
};

// Waits (up to a minute) for the condition.
bool WaitUntil(const std::function<bool()>& condition);

// scripts/run serving in the machine root of the test (MORVANE_RUN_BUILT=1: the tree is built),
// its output in a file of the root.
class ScriptsRun {
public:
    // Starts it, with the environment's "NAME=value" entries besides the test's own, and waits
    // until it serves (it prints "Ctrl-C"); throws when it does not.
    explicit ScriptsRun(const InstalledService& service, const std::vector<std::string>& environment = {});
    // Stops a run that is still serving, as Stop does: the stand-in it serves in a session of its
    // own, and the scenario processes of that stand-in, would outlive a killed run.
    ~ScriptsRun();
    std::string Output() const;
    // SIGTERM, as a Ctrl-C; the wait status, or nothing when it did not end within two minutes.
    std::optional<int> Stop();

private:
    std::filesystem::path output_;
    std::unique_ptr<Morvane::Testing::ChildProcess> run_;
    bool stopped_ = false;
};

// Whether the parts come in this order in the text: "" or the first one missing or out of order.
std::string MissingInOrder(const std::string& text, const std::vector<std::string>& parts);
// How often the part occurs in the text, occurrences not overlapping.
std::size_t CountOf(const std::string& text, const std::string& part);

// Whether the process exists and is no zombie.
bool Running(pid_t pid);

// Writes the text into the file, creating its folders.
void WriteFile(const std::filesystem::path& path, const std::string& text);

}  // namespace Morvane::Tervalis::Testing
