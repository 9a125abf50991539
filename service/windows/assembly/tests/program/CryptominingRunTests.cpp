// The cryptomining protection as a user meets it: scripts/run serves the service on its default
// documents (its management interface at a port of the test's own) and the agent core stand-in
// that issues and verifies tokens; a busy process whose command line names no pool (the example
// scenario's miner) looks a mining pool up and connects to its stratum port, events that reach the
// service's trace session through the trace bus (tervalis_trace_feed); the service finds it a
// suspected cryptominer by the default rules, suspends it and waits for the user's answer, and the
// user's answer with a token printed by `tervalis_agent_core_sim token`, as the README shows, ends
// it and counts it blocked. Hostile events on the bus are refused or dropped with a line each and
// the session goes on.

#include "InstalledService.h"

#include "agent_client/testing/StandInTokens.h"
#include "common/testing/FileText.h"
#include "common/testing/ProcessEnd.h"
#include "common/testing/RunCommand.h"
#include "platform/process/DriverProcessId.h"
#include "platform/process/ProcessFreezer.h"
#include "platform/device/ControlEndpoint.h"
#include "platform/trace/TraceBusServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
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

const std::string kExamples = std::string(MORVANE_SOURCE_DIR) + "/kernel/win/vardeno/sim/scenario/examples/";

// Sends one message to the machine's trace bus as a peer of the service's own user; the bus's
// 4-byte answer.
std::uint32_t SendToBus(const std::string& message)
{
    std::uint32_t status = 0;
    const int socket = Morvane::Platform::Device::ConnectEndpoint(Morvane::Platform::Trace::kTraceBusEndpoint, status);
    if (socket < 0) {
        return ~0u;
    }
    std::uint32_t answer = ~0u;
    if (::send(socket, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()) ||
        ::recv(socket, &answer, sizeof(answer), 0) != static_cast<ssize_t>(sizeof(answer))) {
        answer = ~0u;
    }
    ::close(socket);
    return answer;
}

// The example's trace events with the miner's pid in place of MINER_PID.
fs::path TraceEventsOf(const InstalledService& service, pid_t miner)
{
    const std::string text = Morvane::Testing::ReadFileText(kExamples + "busy-miner.trace.jsonl");
    const fs::path file = service.Root() / "miner.trace.jsonl";
    std::ofstream(file) << std::regex_replace(text, std::regex("MINER_PID"), std::to_string(miner));
    return file;
}

// Sends the events of a trace events file, one message a line (comments and empty lines left
// out), as tervalis_trace_feed does; how many the bus took.
std::size_t FeedToBus(const fs::path& events)
{
    std::ifstream file(events);
    std::size_t delivered = 0;
    for (std::string line; std::getline(file, line);) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos && line[first] != '#' && SendToBus(line) == 0) {
            ++delivered;
        }
    }
    return delivered;
}

// The calling thread's scheduling priority raised (root only) while the object lives, and what it
// starts inherits it. A miner spinning on every processor of a small machine leaves a thread of
// the default priority little time; the test's own polling must not be what that slows down.
class RaisedThreadPriority {
public:
    RaisedThreadPriority() : thread_(static_cast<id_t>(::gettid()))
    {
        errno = 0;
        previous_ = ::getpriority(PRIO_PROCESS, thread_);
        raised_ = errno == 0 && ::setpriority(PRIO_PROCESS, thread_, -10) == 0;
    }
    ~RaisedThreadPriority()
    {
        if (raised_) {
            ::setpriority(PRIO_PROCESS, thread_, previous_);
        }
    }
    RaisedThreadPriority(const RaisedThreadPriority&) = delete;
    RaisedThreadPriority& operator=(const RaisedThreadPriority&) = delete;

private:
    id_t thread_;
    int previous_ = 0;
    bool raised_ = false;
};

// Runs curl with the arguments, with the bearer token when one is given; the answer's status code.
std::string Http(std::vector<std::string> arguments, const std::string& token)
{
    std::vector<std::string> command = {"curl", "-s", "-m", "5", "-w", "%{http_code}"};
    if (!token.empty()) {
        command.insert(command.end(), {"-H", "Authorization: Bearer " + token});
    }
    if (std::find(arguments.begin(), arguments.end(), "-o") == arguments.end()) {
        command.insert(command.end(), {"-o", "/dev/null"});
    }
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunCommand(command).output;
}

// A token for the management interface, as the README has the user get one; the stand-in that
// scripts/run serves signs it.
std::string Token()
{
    const auto printed = RunCommand({TERVALIS_AGENT_CORE_SIM_PROGRAM, "token"});
    EXPECT_EQ(printed.exitCode, 0);
    return printed.output.empty() ? "" : printed.output.substr(0, printed.output.size() - 1);
}

// A token like the stand-in's, for the service's unit, signed with a key the stand-in never held.
std::string OtherKeysToken()
{
    Morvane::Testing::TokenClaims claims;
    claims.scopeJson = R"([{"tid":"tenant-1","rn":"tervalis","rp":"/","role":"admin"}])";
    claims.expires = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                         .count();
    return Morvane::Testing::MintToken(claims);
}

// The log once it holds the text (at most 20 s). The service writes its log through a buffer; its
// management interface flushes it on request, with or without a token.
std::string LogWith(const InstalledService& service, std::uint16_t port, const std::string& text)
{
    std::string log;
    for (int attempt = 0; attempt < 100; ++attempt) {
        log = service.FlushedLog(port);
        if (log.find(text) != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return log;
}

TEST(CryptominingRun, ABusyProcessTalkingToAMiningPoolIsSuspendedByTheDefaultRulesThroughTheTraceBus)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service opens the driver stand-in's session";
    }
    InstalledService service(false);  // scripts/run installs it
    // The default settings and rules, the management interface at a port of the test's own.
    const std::uint16_t port = service.UseOwnManagementPort();
    ScriptsRun run(service);
    const std::string endpoint = (service.Root() / "run" / "tracebus").string();
    std::string log = LogWith(service, port, "Trace bus endpoint " + endpoint + " is served");
    EXPECT_NE(log.find("Event trace session is running."), std::string::npos) << log;
    EXPECT_NE(log.find("Trace bus endpoint " + endpoint + " is served: events of other processes reach the trace "
                       "session"),
              std::string::npos)
        << log;

    // The miner of the example: the stand-in's own program, busy at the default priority as a real
    // miner is; the service watches it.
    const RaisedThreadPriority polling;
    const auto replay = RunCommand({VARDENO_DRIVER_SIM_PROGRAM, "replay", kExamples + "busy-miner.jsonl"});
    ASSERT_EQ(replay.exitCode, 0) << replay.output;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(replay.output, found, std::regex("start miner: pid ([0-9]+)"))) << replay.output;
    const pid_t miner = std::stoi(found[1].str());
    log = LogWith(service, port, "Monitoring PID " + std::to_string(miner) + " (system-wide) for cryptomining protection");
    ASSERT_NE(log.find("Monitoring PID " + std::to_string(miner) + " (system-wide) for cryptomining protection"), std::string::npos)
        << log;

    // Hostile events: each refused or dropped with a line of its own, and the session goes on.
    const std::string dns = R"({"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D","event":3008,"pid":)" +
                            std::to_string(miner) + R"(,"properties":[)";
    EXPECT_EQ(SendToBus("{\"provider\":"), 87u);
    EXPECT_EQ(SendToBus(R"({"provider":"22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716","event":1,"pid":1})"), 4201u);
    EXPECT_EQ(SendToBus(dns + R"({"name":"QueryName","in":1,"count":65535,"bytes":"7000"}]})"), 0u);
    EXPECT_EQ(SendToBus(dns + R"({"name":"QueryName","in":1,"bytes":"70"}]})"), 0u);
    log = LogWith(service, port, "Arrays are not supported");
    EXPECT_EQ(MissingInOrder(log, {"Trace bus: refused an event from a peer: not a JSON object",
                                   "Trace bus: no running session takes event 1 of provider "
                                   "22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716",
                                   "Arrays are not supported. Event ID: 3008, Property Name: QueryName"}),
              "")
        << log;

    // The pool lookup and the stratum connection, as a miner keeps sending them, until the
    // service decides (its processor figure needs two samples a moment apart): first through
    // tervalis_trace_feed as a user feeds them, then by the test itself, which needs a few
    // system calls where starting a program needs many cycles of the processors the miner holds.
    const fs::path events = TraceEventsOf(service, miner);
    const auto minerId = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(miner));
    ASSERT_TRUE(minerId.has_value());
    const std::string process = "[" + std::to_string(*minerId) + " (internal), " + std::to_string(miner) +
                                " (system-wide), \"Z:" +
                                std::regex_replace(std::string(VARDENO_DRIVER_SIM_PROGRAM), std::regex("/"), "\\") +
                                "\"";
    const std::string decision = "[3, \"Busy process resolving a mining pool on a stratum port\"] found Cryptominer: " +
                                 process;
    const auto feed = RunCommand({TERVALIS_TRACE_FEED_PROGRAM, events.string()});
    ASSERT_EQ(feed.exitCode, 0) << feed.output;
    EXPECT_EQ(feed.output, "2 events delivered\n");
    for (int round = 0; round < 20 && log.find(decision) == std::string::npos; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        log = service.FlushedLog(port);
        if (log.find(decision) == std::string::npos) {
            EXPECT_EQ(FeedToBus(events), 2u);
        }
    }
    log = LogWith(service, port, "Successfully added Suspicious cryptomining process threat id");
    EXPECT_EQ(MissingInOrder(log, {decision, "Process " + process, " suspended successfully",
                                   "Successfully added Suspicious cryptomining process threat id 1 into user action "
                                   "cache."}),
              "")
        << log;
    EXPECT_EQ(log.find("[1, \"Mining pool address on the command line\"] found Cryptominer"), std::string::npos) << log;
    // The rule holds at each later event of the miner, and each time the service logs it; it
    // suspends the miner and asks the user once.
    const std::string repeated = decision.substr(decision.find("found Cryptominer: ")) + "]";
    const std::string marked = "Process " + process + "] is already marked as suspected cryptominer";
    EXPECT_EQ(CountOf(log, repeated), CountOf(log, marked) + 1) << log;
    EXPECT_EQ(CountOf(log, " suspended successfully"), 1u) << log;
    EXPECT_EQ(CountOf(log, "Successfully added Suspicious cryptomining process threat id"), 1u) << log;
    EXPECT_NE(log.find("Cryptomining Protection telemetry events: disabled"), std::string::npos) << log;
    // Held, waiting for the user's answer (frozen, or stopped where no freezer can be used); the
    // rules collect no telemetry.
    const bool frozen = Morvane::Platform::Freezer::IsFrozen(static_cast<std::uint32_t>(miner));
    EXPECT_TRUE(frozen || RunCommand({"/bin/sh", "-c", "grep '^State:' /proc/" + std::to_string(miner) + "/status"})
                                  .output == "State:\tT (stopped)\n");

    // The user's answer, with a token of the agent core stand-in, accepted with the default
    // settings; without one, or with a token of another key, the management interface refuses.
    const std::string management = "http://127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> terminate = {"-X", "PUT", "-d", R"({"threatId":1,"action":"TerminateProcess"})",
                                                management + "/api/tervalis/v2/useraction/threat"};
    EXPECT_EQ(Http(terminate, ""), "401") << service.FlushedLog(port);
    EXPECT_EQ(Http({management + "/statistics"}, ""), "401");
    EXPECT_EQ(Http({management + "/statistics"}, OtherKeysToken()), "401");
    const std::string token = Token();
    EXPECT_EQ(Http(terminate, token), "204") << service.FlushedLog(port);
    EXPECT_TRUE(WaitUntil([&] { return !Running(miner); }));
    log = LogWith(service, port, " terminated successfully");
    EXPECT_EQ(MissingInOrder(log, {" suspended successfully", "Process " + process, " terminated successfully"}), "")
        << log;
    Http({"-o", (service.Root() / "statistics.json").string(), management + "/statistics"}, token);
    const std::string statistics = Morvane::Testing::ReadFileText(service.Root() / "statistics.json");
    const auto counters = nlohmann::json::parse(statistics, nullptr, false);
    ASSERT_TRUE(counters.is_object()) << statistics;
    EXPECT_EQ(counters.value("blocked", -1), 1) << statistics;
    EXPECT_EQ(counters.value("trusted", -1), 0) << statistics;

    const auto ended = run.Stop();
    ASSERT_TRUE(ended) << run.Output();
    EXPECT_TRUE(Morvane::Testing::ExitedWith(ended)) << run.Output();
    // Ended at the user's answer: one blocked suspected cryptominer in the statistics file.
    const std::string saved = Morvane::Testing::ReadFileText(service.DataFolder() / "Statistics/statistics.xml");
    EXPECT_EQ(CountOf(saved, "EventSuspectedCryptominer"), 1u) << saved;
    EXPECT_TRUE(std::regex_search(saved, std::regex("statistics:EventSuspectedCryptominer\">(.|\n)*<Result>BLOCKED</Result>")))
        << saved;
}

}  // namespace
