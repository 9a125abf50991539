// What the protection saves: the attack of scripts/attack (a process enciphering the 100 demo
// documents in place, 20 ms apart) played twice, each in a fresh machine root: with protection
// off (the driver stand-in serving, no service) and with tervalis_service installed by
// scripts/install-service on its default documents and started with sc. A document is lost when
// its bytes differ from the original once the run has settled (the restoration finished or 30 s
// passed). The times are the stand-in's, the one party that sees both the first change and the
// stop: detection is stopped_ms - first_change_ms of the attacker's record, the restoration the
// last restored file's time after the stop. It prints
//
//   protection off: 100 documents attacked, 100 lost, attack played in 2315 ms
//   protection on: detected after 131 ms, 7 documents changed before suspension, restored 212 ms after suspension, 0 lost
//   ratio protection: 1.000
//
// the ratio being the share of the damage the protection prevented, (lost without - lost with) /
// lost without. It exits 1 without a ratio line when the unprotected attack lost nothing or a run
// fails. Needs root (the service opens the stand-in's session); the machine roots are made under
// $MORVANE_BENCH_DIR, else the system's temporary folder.

#include "common/testing/ChildProcess.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Morvane::Testing::ChildProcess;
using Morvane::Testing::CommandResult;
using Morvane::Testing::RunCommand;
using nlohmann::json;

constexpr int kDocuments = 100;
const std::string kService = "MorvaneTervalisService";
const std::string kBuild = MORVANE_BUILD_DIR;
const std::string kSource = MORVANE_SOURCE_DIR;
const std::string kSim = kBuild + "/platform/driver_sim/vardeno_driver_sim";
const std::string kSc = kBuild + "/platform/tools/sc/sc";
const std::string kReg = kBuild + "/platform/reg";

// A command of the tree, both streams together, with the build folder the scripts use.
CommandResult Shell(const std::string& command)
{
    return RunCommand({"/bin/sh", "-c", "MORVANE_BUILD_DIR='" + kBuild + "' " + command + " 2>&1"});
}

bool WaitUntil(std::chrono::seconds limit, const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

json Status()
{
    const CommandResult result = RunCommand({kSim, "status"});
    return result.exitCode == 0 ? json::parse(result.output, nullptr, false) : json();
}

bool SessionStarted()
{
    const json status = Status();
    if (!status.is_object()) {
        return false;
    }
    for (const json& session : status.value("sessions", json::array())) {
        if (session.value("state", "") == "started") {
            return true;
        }
    }
    return false;
}

bool ServiceState(const std::string& state)
{
    return Shell("'" + kSc + "' query " + kService).output.find(" " + state + "\n") != std::string::npos;
}

struct AttackRun {
    json attacker;  // the stand-in's record of the attacker
    int lost = 0;
};

// The machine root of one run, with the stand-in serving in it (and the service, when asked).
class BenchMachine {
public:
    explicit BenchMachine(bool withService)
    {
        stand_in_.emplace(std::vector<std::string>{kSim, "serve"});
        if (!WaitUntil(std::chrono::seconds(10), [&] { return fs::exists(root_.Path() / "run" / "VardenoDriverSim"); })) {
            throw std::runtime_error("the driver stand-in did not start serving");
        }
        if (!withService) {
            return;
        }
        const CommandResult installed = Shell("'" + kSource + "/scripts/install-service'");
        if (installed.exitCode != 0) {
            throw std::runtime_error("scripts/install-service failed: " + installed.output);
        }
        serviceInstalled_ = true;
        const CommandResult started = Shell("'" + kSc + "' start " + kService);
        if (started.exitCode != 0) {
            throw std::runtime_error("sc start failed: " + started.output);
        }
        if (!WaitUntil(std::chrono::seconds(60), SessionStarted)) {
            throw std::runtime_error("the service's driver session did not start within 60 s");
        }
    }

    ~BenchMachine()
    {
        if (serviceInstalled_ && !ServiceState("STOPPED")) {
            Shell("'" + kReg + "' add 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + kService +
                  "' /v 0693441e-5359-45b7-95cb-19ae4a5437f0 /t REG_QWORD /d 0x4D6F7276616E6531 /f");
            WaitUntil(std::chrono::seconds(30),
                      [] { return Shell("'" + kSc + "' query " + kService).output.find("(STOPPABLE") != std::string::npos; });
            Shell("'" + kSc + "' stop " + kService);
            WaitUntil(std::chrono::seconds(60), [] { return ServiceState("STOPPED"); });
        }
        // SIGTERM, so that the stand-in ends the processes its scenarios started.
        ::kill(stand_in_->Pid(), SIGTERM);
        stand_in_->Wait(std::chrono::seconds(30));
        stand_in_.reset();
    }

    BenchMachine(const BenchMachine&) = delete;
    BenchMachine& operator=(const BenchMachine&) = delete;

    // Plays scripts/attack, which waits for the restoration (at most 30 s) when protected.
    AttackRun Attack(bool unprotected)
    {
        const CommandResult attack = Shell("'" + kSource + "/scripts/attack'" + (unprotected ? " --unprotected" : ""));
        std::smatch result;
        if (!std::regex_search(attack.output, result, std::regex("result: ([0-9]+) of ([0-9]+) documents intact"))) {
            throw std::runtime_error("scripts/attack gave no result (exit " + std::to_string(attack.exitCode) +
                                     "):\n" + attack.output);
        }
        AttackRun run;
        run.lost = kDocuments - std::stoi(result[1]);
        for (const json& process : Status().value("scenarioProcesses", json::array())) {
            if (process.value("name", "") == "attacker") {
                run.attacker = process;
            }
        }
        if (!run.attacker.is_object()) {
            throw std::runtime_error("the stand-in has no record of the attacker:\n" + attack.output);
        }
        return run;
    }

private:
    Morvane::Testing::ScopedMachineRoot root_;
    std::optional<ChildProcess> stand_in_;
    bool serviceInstalled_ = false;
};

std::string Milliseconds(const json& record, const char* later, const char* earlier)
{
    if (!record[later].is_number() || !record[earlier].is_number()) {
        return "-";
    }
    return std::to_string(record[later].get<std::int64_t>() - record[earlier].get<std::int64_t>());
}

}  // namespace

int main(int argc, char**)
{
    if (argc != 1) {
        std::fprintf(stderr, "usage: protection_bench\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "protection_bench: needs root (the service opens the driver stand-in's session)\n");
        return 1;
    }
    if (const char* folder = std::getenv("MORVANE_BENCH_DIR")) {
        ::setenv("TMPDIR", folder, 1);
    }
    try {
        AttackRun off;
        {
            BenchMachine machine(false);
            off = machine.Attack(true);
        }
        std::printf("protection off: %d documents attacked, %d lost, attack played in %s ms\n", kDocuments, off.lost,
                    off.attacker["endedMs"].is_number() ? std::to_string(off.attacker["endedMs"].get<std::int64_t>()).c_str()
                                                        : "-");
        std::fflush(stdout);
        if (off.lost == 0) {
            std::fprintf(stderr, "protection_bench: the unprotected attack lost nothing: there is nothing to compare\n");
            return 1;
        }
        AttackRun on;
        {
            BenchMachine machine(true);
            on = machine.Attack(false);
        }
        std::printf("protection on: detected after %s ms, %s documents changed before suspension, restored %s ms after "
                    "suspension, %d lost\n",
                    Milliseconds(on.attacker, "stoppedMs", "firstChangeMs").c_str(),
                    on.attacker["changesBeforeStop"].dump().c_str(),
                    Milliseconds(on.attacker, "restoredMs", "stoppedMs").c_str(), on.lost);
        std::printf("ratio protection: %.3f\n", static_cast<double>(off.lost - on.lost) / off.lost);
        return 0;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "protection_bench: %s\n", error.what());
        return 1;
    }
}
