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
// $MORVANE_BENCH_DIR, else the system's temporary folder. The service's management interface
// listens on $MORVANE_BENCH_MANAGEMENT_PORT when it is set, else on the default settings' port.

#include "bench/ServedMachine.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using Morvane::Bench::ServedMachine;
using Morvane::Testing::CommandResult;
using nlohmann::json;

constexpr int kDocuments = 100;
const std::string kSource = MORVANE_SOURCE_DIR;

struct AttackRun {
    json attacker;  // the stand-in's record of the attacker
    int lost = 0;
};

// Plays scripts/attack in the machine, which waits for the restoration (at most 30 s) when
// protected.
AttackRun Attack(bool unprotected)
{
    const CommandResult attack =
        ServedMachine::Shell("'" + kSource + "/scripts/attack'" + (unprotected ? " --unprotected" : ""));
    std::smatch result;
    if (!std::regex_search(attack.output, result, std::regex("result: ([0-9]+) of ([0-9]+) documents intact"))) {
        throw std::runtime_error("scripts/attack gave no result (exit " + std::to_string(attack.exitCode) + "):\n" +
                                 attack.output);
    }
    AttackRun run;
    run.lost = kDocuments - std::stoi(result[1]);
    for (const json& process : ServedMachine::Status().value("scenarioProcesses", json::array())) {
        if (process.value("name", "") == "attacker") {
            run.attacker = process;
        }
    }
    if (!run.attacker.is_object()) {
        throw std::runtime_error("the stand-in has no record of the attacker:\n" + attack.output);
    }
    return run;
}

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
            const ServedMachine machine(ServedMachine::StandInAlone);
            off = Attack(true);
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
            const ServedMachine machine(ServedMachine::WithService, ServedMachine::ManagementPortFromEnvironment());
            on = Attack(false);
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
