// The system's main job as a user meets it: scripts/run serves the driver stand-in and the
// service on the default documents in a machine root of the test's own; scripts/attack has a
// process encipher the 100 demo documents, and the service notices, suspends and ends the
// process and brings every document back. Then the same attack with the service stopped: the
// reference the protection is judged against.

#include "InstalledService.h"

#include "common/testing/ProcessEnd.h"

#include "common/testing/ChildProcess.h"
#include "common/testing/FileText.h"
#include "common/testing/RunCommand.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

using Morvane::Tervalis::Testing::CountOf;
using Morvane::Tervalis::Testing::InstalledService;
using Morvane::Tervalis::Testing::MissingInOrder;
using Morvane::Tervalis::Testing::Running;
using Morvane::Tervalis::Testing::ScriptsRun;
using Morvane::Tervalis::Testing::WaitUntil;
using Morvane::Testing::RunCommand;
namespace fs = std::filesystem;

namespace {

const std::string kSource = MORVANE_SOURCE_DIR;

// A script of the tree, both streams together.
Morvane::Testing::CommandResult Script(const std::string& command)
{
    return RunCommand({"/bin/sh", "-c", "'" + kSource + "/scripts/'" + command + " 2>&1"});
}

nlohmann::json DriverStatus()
{
    return nlohmann::json::parse(RunCommand({VARDENO_DRIVER_SIM_PROGRAM, "status"}).output, nullptr, false);
}

// A field of the attack's record line of the attacker ("process attacker: pid=... ended_by=...").
std::string Field(const std::string& output, const std::string& name)
{
    std::smatch found;
    const std::regex line("process attacker:.* " + name + "=([^ \\n]*)");
    return std::regex_search(output, found, line) ? found[1].str() : "";
}

// The attack's checks, protected: exit 0, the attacker stopped and ended by the service within
// the limits, the service's log lines for it in order, every document intact.
void CheckProtectedAttack(const InstalledService& service, const Morvane::Testing::CommandResult& attack)
{
    ASSERT_EQ(attack.exitCode, 0) << attack.output;
    const std::string pid = Field(attack.output, "pid");
    ASSERT_FALSE(pid.empty()) << attack.output;
    EXPECT_NE(attack.output.find("attack: 100 documents under C:\\Users\\Public\\Documents\\Demo, attacker pid " + pid),
              std::string::npos)
        << attack.output;
    // The replay ended at the attacker's first step after its end: it never reached its last document.
    EXPECT_TRUE(std::regex_search(attack.output,
                                  std::regex("replay \\(exit 4\\): line [0-9]+: (read|write) C:\\\\Users\\\\Public\\\\Documents"
                                             "\\\\Demo\\\\doc0[0-9][0-9]\\.txt by attacker \\(pid " + pid +
                                             "\\): not played: process \"attacker\" was ended from outside \\(signal 9\\)")))
        << attack.output;
    EXPECT_EQ(Field(attack.output, "ended_by"), "outside") << attack.output;
    EXPECT_EQ(Field(attack.output, "signal"), "9") << attack.output;
    const std::string stopped = Field(attack.output, "stopped_ms");
    const std::string first = Field(attack.output, "first_change_ms");
    ASSERT_TRUE(!stopped.empty() && stopped != "-" && !first.empty() && first != "-") << attack.output;
    EXPECT_LE(std::stoll(stopped) - std::stoll(first), 1000) << attack.output;
    const int changed = std::stoi(Field(attack.output, "changes_before_stop"));
    EXPECT_GE(changed, 1);
    EXPECT_LE(changed, 20) << attack.output;
    EXPECT_EQ(Field(attack.output, "changes"), std::to_string(changed)) << attack.output;
    EXPECT_NE(attack.output.find("detected after " + std::to_string(std::stoll(stopped) - std::stoll(first)) +
                                 " ms: " + std::to_string(changed) + " documents changed before the attacker was suspended"),
              std::string::npos)
        << attack.output;
    EXPECT_NE(attack.output.find("attacker ended by the service; documents restored "), std::string::npos) << attack.output;
    EXPECT_NE(attack.output.find("result: 100 of 100 documents intact"), std::string::npos) << attack.output;
    // The attack had the service's log flushed through the management port of the service's
    // settings, so its lines name every restored document.
    EXPECT_EQ(CountOf(attack.output, "has been restored successfully to"), static_cast<std::size_t>(changed))
        << attack.output;

    const std::string log = service.Log();
    // The driver names the attacker by an id of its own, which the log gives beside its pid.
    std::smatch named;
    ASSERT_TRUE(std::regex_search(log, named, std::regex("\\[([0-9]+) \\(internal\\), " + pid + " \\(system-wide\\)")))
        << log;
    const std::string process = "[" + named[1].str() + " (internal), " + pid + " (system-wide), \"Z:\\usr\\bin\\sleep\"";
    EXPECT_EQ(MissingInOrder(log, {"found suspected malware: " + process, "Process " + process,
                                   " suspended successfully", "Process " + process, " terminated successfully"}),
              "")
        << log;
    const std::size_t suspected = log.find("found suspected malware: " + process);
    const std::size_t termination = log.find(" terminated successfully", suspected == std::string::npos ? 0 : suspected);
    const std::string afterTermination = log.substr(std::min(log.size(), termination));
    EXPECT_EQ(CountOf(afterTermination, "affected by process " + process + "] has been restored successfully to \""),
              static_cast<std::size_t>(changed))
        << log;
    EXPECT_EQ(CountOf(log, "Restoration of files affected by process " + process + "] has succeeded"), 1u) << log;
    EXPECT_EQ(log.find("Found suspicious parent process"), std::string::npos) << log;

    const fs::path documents = service.Root() / "drives/C/Users/Public/Documents";
    EXPECT_EQ(RunCommand({"/bin/sh", "-c", "cd '" + documents.string() + "' && sha256sum --quiet -c Demo.sha256"}).exitCode, 0);
}

TEST(ProtectionRun, TheServiceStopsAndUndoesTheAttackAndWithoutItEveryDocumentIsLost)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service opens the driver stand-in's session";
    }
    InstalledService service(false);  // scripts/run installs it
    // The management interface at a port of the machine root's own, as an operator gives it.
    const std::uint16_t port = InstalledService::FreeLoopbackPort();
    ScriptsRun run(service, {"MORVANE_MANAGEMENT_PORT=" + std::to_string(port)});
    const std::string started = run.Output();
    EXPECT_NE(started.find("C:\\ProgramData\\Morvane\\Tervalis\\Logs\\"), std::string::npos) << started;
    EXPECT_NE(started.find("/scripts/attack"), std::string::npos) << started;
    EXPECT_NE(service.Sc({"query", InstalledService::Name}).output.find("4 RUNNING"), std::string::npos);
    const pid_t servicePid = service.ProcessId();
    EXPECT_TRUE(WaitUntil([&] {
        return service.ListeningAddresses(servicePid, port) == std::vector<std::string>{"127.0.0.1"};
    }));

    // The session is started and watches the documents.
    nlohmann::json status = DriverStatus();
    ASSERT_TRUE(status.is_object());
    ASSERT_EQ(status["sessions"].size(), 1u) << status.dump();
    EXPECT_EQ(status["sessions"][0]["state"], "started");
    bool watched = false;
    for (const auto& mask : status["sessions"][0]["fileMasks"]) {
        watched = watched || mask["mask"] == "C:\\Users";
    }
    EXPECT_TRUE(watched) << status["sessions"][0]["fileMasks"].dump();

    CheckProtectedAttack(service, Script("attack"));
    // The stand-in still serves, its session still started, and the next attack goes the same way.
    status = DriverStatus();
    ASSERT_EQ(status["sessions"].size(), 1u);
    EXPECT_EQ(status["sessions"][0]["state"], "started");
    const pid_t standIn = status["scenarioProcesses"][0]["parentPid"].get<pid_t>();
    CheckProtectedAttack(service, Script("attack"));
    const auto refused = Script("attack --unprotected");
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("refused: the service MorvaneTervalisService is running"), std::string::npos);

    // SIGTERM (as Ctrl-C): the service is stopped with exit code 0 and nothing of the run is left.
    const auto ended = run.Stop();
    ASSERT_TRUE(ended) << run.Output();
    EXPECT_TRUE(Morvane::Testing::ExitedWith(ended)) << run.Output();
    EXPECT_NE(service.Sc({"query", InstalledService::Name}).output.find("1 STOPPED"), std::string::npos);
    EXPECT_EQ(service.ExitCode(), 0u);
    EXPECT_TRUE(Morvane::Testing::ServiceProcessExitedWith(InstalledService::Name));
    EXPECT_TRUE(WaitUntil([&] { return !Running(servicePid) && !Running(standIn); }));
    for (const auto& process : status["scenarioProcesses"]) {
        EXPECT_FALSE(Running(process["pid"].get<pid_t>()));
    }

    // With the service stopped, the attack plays to the end and every document stays enciphered.
    service.ServeDriver();
    const auto unprotected = Script("attack --unprotected");
    EXPECT_EQ(unprotected.exitCode, 0) << unprotected.output;
    EXPECT_TRUE(std::regex_search(unprotected.output, std::regex("replay \\(exit 0\\): line 305: stop attacker")))
        << unprotected.output;
    EXPECT_EQ(Field(unprotected.output, "ended_by"), "scenario") << unprotected.output;
    EXPECT_EQ(Field(unprotected.output, "changes"), "100") << unprotected.output;
    EXPECT_NE(unprotected.output.find("result: 0 of 100 documents intact, 100 lost"), std::string::npos)
        << unprotected.output;
}

}  // namespace
