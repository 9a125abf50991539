// vardeno_driver_sim: the stand-in for the minifilter driver.
//
//   vardeno_driver_sim [--verbose] [serve [--allow-host-files]]
//                                            serves the control devices, the communication port
//                                            and its own endpoint under $MORVANE_ROOT/run/ until
//                                            SIGTERM or SIGINT; scenarios act on files of the
//                                            drives under $MORVANE_ROOT/drives only, and with
//                                            --allow-host-files also on drives that map host
//                                            folders (Z: maps /); it first raises its
//                                            descriptor limit (RLIMIT_NOFILE) to the hard limit
//                                            and logs what it got
//   vardeno_driver_sim replay [--keep-going] FILE
//                                            has the serving instance play a scenario (JSON
//                                            Lines), printing one line per step, then one line
//                                            per process the scenario started with what the
//                                            stand-in saw of it ("process attacker: pid=4242
//                                            changes=7 changes_before_stop=7 first_change_ms=15
//                                            stopped_ms=146 ended_ms=151 ended_by=outside
//                                            signal=9"; "-" where nothing happened). A step
//                                            whose acting process is stopped waits until it
//                                            continues or ends, and meanwhile another scenario
//                                            may play; the first step of a process
//                                            ended other than by a stop step is not played
//                                            ("not played: process "attacker" was ended from
//                                            outside (signal 9)") and ends the replay; with
//                                            --keep-going, the other processes' steps play on
//   vardeno_driver_sim status                prints the serving instance's state as JSON
//   vardeno_driver_sim scenario-process      a scenario's process, started by the serving
//                                            instance only (ScenarioProcessHelper.h)
//
// Exit codes: 0 done, 1 a step failed, the scenario is malformed or larger than 16 MiB, or
// another scenario is playing, 2 wrong usage, 3 no serving instance or an unreadable scenario
// file, 4 an acting process was ended (from outside or by itself) before the scenario
// finished.

#include "kernel/win/vardeno/sim/CommandEndpoint.h"
#include "platform/driver_sim/CommandEndpointClient.h"
#include "kernel/win/vardeno/sim/SimLog.h"
#include "kernel/win/vardeno/sim/ServedStandIn.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioProcessHelper.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/DescriptorLimit.h"
#include "platform/text/TextConversion.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Morvane::Platform;
using nlohmann::json;

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kUnreachable = 3;
constexpr int kProcessEnded = 4;

int Usage()
{
    std::fprintf(stderr,
                 "usage: vardeno_driver_sim [--verbose] [serve [--allow-host-files]]\n"
                 "       vardeno_driver_sim replay [--keep-going] FILE\n"
                 "       vardeno_driver_sim status\n"
                 "replay prints a line per step, then one per process the scenario started:\n"
                 "  process NAME: pid=P changes=N changes_before_stop=N first_change_ms=T stopped_ms=T\n"
                 "  ended_ms=T ended_by=scenario|outside|itself signal=S [exit_status=S]  (\"-\": none)\n"
                 "A step of a stopped (SIGSTOP) or frozen process waits until it runs again or ends (another\n"
                 "scenario may play meanwhile); a step of a process ended other than by a stop step is\n"
                 "not played and ends the replay (with --keep-going the other processes play on).\n"
                 "exit codes: 0 done, 1 a step failed or the scenario was refused, 2 usage, 3 no serving\n"
                 "stand-in or an unreadable file, 4 an acting process was ended before the scenario finished\n");
    return kUsage;
}

std::string ErrorText(std::uint32_t status)
{
    return Text::WideToUtf8(Win32ErrorText(status));
}

// "Descriptor limit: 524288 open files (raised from 1024 to the hard limit)".
std::string DescriptorLimitLine(std::uint64_t before, std::uint64_t after)
{
    const auto number = [](std::uint64_t limit) {
        return limit == UINT64_MAX ? std::string("unlimited") : std::to_string(limit);
    };
    return "Descriptor limit: " + number(after) + " open files (" +
           (after > before ? "raised from " + number(before) + " to the hard limit" : std::string("the hard limit")) +
           ")";
}

int Serve(bool verbose, DriverSim::Scenario::HostFiles hostFiles)
{
    // It holds descriptors for the processes it knows (RunningProcesses, MetProcessEnds,
    // RetainedProcessRecords): as many as it may, as the service does. Its scenario processes
    // inherit the limit.
    const std::uint64_t limitBefore = DescriptorLimit();
    const std::uint64_t limit = RaiseDescriptorLimitToHard();
    // The stop signals are taken by sigwait below; every thread started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // SIGCHLD is read by the scenario processes' watcher (ScenarioProcesses.h), which learns
    // from it when a child is stopped even if it is ended right after.
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &childSignal, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    DriverSim::SimLog log(DriverSim::SimLog::DefaultFile(), verbose);
    log.Info(DescriptorLimitLine(limitBefore, limit));
    DriverSim::ServedStandIn server(log);
    server.World().SetHostFiles(hostFiles);
    std::error_code noProgram;
    server.World().Processes().SetHelperProgram(std::filesystem::read_symlink("/proc/self/exe", noProgram));
    if (hostFiles == DriverSim::Scenario::HostFiles::Allowed) {
        log.Warning("Scenarios may act on files of drives that map host folders (--allow-host-files)");
    }
    if (const std::uint32_t status = server.Start(); status != Error::Success) {
        std::fprintf(stderr, "vardeno_driver_sim: cannot serve: %s\n", ErrorText(status).c_str());
        return kFailed;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    log.Info(signal == SIGTERM ? "SIGTERM received" : "SIGINT received");
    server.Stop();
    return kDone;
}

std::string RequestLine(const json& request)
{
    return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Sends the request and hands each answer to the callback; the end record, or nothing when the
// stand-in could not be reached or ended the exchange early.
std::optional<json> Exchange(const json& request, const std::function<void(const json&)>& onAnswer)
{
    std::optional<json> end;
    const std::uint32_t status =
        DriverSim::ExchangeWithConsole(RequestLine(request),
                                       [&](std::string_view line) {
                                           json answer = json::parse(line, nullptr, false);
                                           if (answer.is_discarded()) {
                                               return;
                                           }
                                           if (answer.value("kind", "") == "end") {
                                               end = std::move(answer);
                                           } else {
                                               onAnswer(answer);
                                           }
                                       });
    if (status != Error::Success) {
        std::fprintf(stderr, "vardeno_driver_sim: no serving stand-in can be reached: %s\n", ErrorText(status).c_str());
        return std::nullopt;
    }
    if (!end) {
        std::fprintf(stderr, "vardeno_driver_sim: the stand-in ended the exchange early\n");
    }
    return end;
}

int Replay(const std::string& file, bool keepGoing)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vardeno_driver_sim: cannot read %s\n", file.c_str());
        return kUnreachable;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The stand-in reads no request line longer than its limit: a larger scenario is refused here.
    const std::string limit = std::to_string(DriverSim::kMaxConsoleRequest >> 20) + " MiB";
    if (text.view().size() > DriverSim::kMaxConsoleRequest) {
        std::fprintf(stderr, "vardeno_driver_sim: %s: scenario larger than %s\n", file.c_str(), limit.c_str());
        return kFailed;
    }
    const json request = {{"command", "replay"}, {"name", file}, {"scenario", text.str()}, {"keepGoing", keepGoing}};
    if (RequestLine(request).size() > DriverSim::kMaxConsoleRequest) {
        std::fprintf(stderr, "vardeno_driver_sim: %s: scenario larger than %s once encoded for the stand-in\n",
                     file.c_str(), limit.c_str());
        return kFailed;
    }
    const auto end = Exchange(request, [](const json& answer) {
        const std::string kind = answer.value("kind", "");
        if (kind == "step" || kind == "process") {
            // The scenario's names and arguments reach a terminal: escaped as the log escapes them.
            std::printf("%s\n", DriverSim::EscapedLine(answer.value("text", "")).c_str());
            std::fflush(stdout);
        }
    });
    if (!end) {
        return kUnreachable;
    }
    if (end->contains("error")) {
        std::fprintf(stderr, "vardeno_driver_sim: %s: %s\n", DriverSim::EscapedLine(file).c_str(),
                     DriverSim::EscapedLine(end->value("error", "")).c_str());
    }
    if (end->value("ok", false)) {
        return kDone;
    }
    const json ended = end->value("endedProcesses", json::array());
    if (!ended.is_array() || ended.empty()) {
        return kFailed;
    }
    const bool stepFailed = end->value("stepFailed", true);
    for (const json& name : ended) {
        std::fprintf(stderr, "vardeno_driver_sim: %s: process %s was ended before the scenario finished; its later steps were not played\n",
                     DriverSim::EscapedLine(file).c_str(),
                     name.is_string() ? DriverSim::EscapedLine(name.get<std::string>()).c_str() : "?");
    }
    return stepFailed ? kFailed : kProcessEnded;
}

int Status()
{
    std::optional<json> status;
    const auto end = Exchange({{"command", "status"}}, [&](const json& answer) {
        if (answer.value("kind", "") == "status") {
            status = answer["status"];
        }
    });
    if (!end || !status) {
        return kUnreachable;
    }
    std::printf("%s\n", status->dump(2).c_str());
    return kDone;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    bool verbose = false;
    if (!arguments.empty() && arguments.front() == "--verbose") {
        verbose = true;
        arguments.erase(arguments.begin());
    }
    if (arguments.empty() || (arguments.size() == 1 && arguments[0] == "serve")) {
        return Serve(verbose, DriverSim::Scenario::HostFiles::Refused);
    }
    if (arguments.size() == 2 && arguments[0] == "serve" && arguments[1] == "--allow-host-files") {
        return Serve(verbose, DriverSim::Scenario::HostFiles::Allowed);
    }
    if (arguments.size() == 2 && arguments[0] == "replay" && arguments[1] != "--keep-going") {
        return Replay(arguments[1], false);
    }
    if (arguments.size() == 3 && arguments[0] == "replay" && arguments[1] == "--keep-going") {
        return Replay(arguments[2], true);
    }
    if (arguments.size() == 1 && arguments[0] == DriverSim::Scenario::kScenarioProcessMode) {
        return DriverSim::Scenario::RunScenarioProcessHelper();
    }
    if (arguments.size() == 1 && arguments[0] == "status") {
        return Status();
    }
    return Usage();
}
