// tervalis_agent_core_sim: the stand-in for the local agent core, which issues the bearer tokens
// of the management interface and verifies them for the service (agent_client/testing/AgentCoreStandIn.h,
// served with AgentAccess::SharedKeyOnly). On the machine root of $MORVANE_ROOT:
//
//   tervalis_agent_core_sim serve    serves the pipe "\\.\pipe\quenta.sock" (run/pipe/quenta.sock,
//                                    mode 0600) and the REST side on 127.0.0.1 at a free port, writes
//                                    the shared key pair into C:\ProgramData\Quenta\tmp ("shared.prv"
//                                    0600), prints "serving at http://127.0.0.1:PORT" once it answers,
//                                    and serves until SIGTERM or SIGINT (exit 0)
//   tervalis_agent_core_sim status   prints where the serving stand-in's REST side is (exit 0), or why
//                                    none is found (exit 1)
//   tervalis_agent_core_sim token    prints a token of the serving stand-in for the unit "tervalis"
//                                    (QUENTA_CONNECT_UNIT_NAME names another), which the protection
//                                    service's management interface accepts; exit 1 and the reason
//                                    when none is issued
//
// The token command is a client of the agent core as the service is (agent_client/Zub.h): it finds
// the stand-in over its pipe, signs its assertion with "shared.prv" and asks for a token. Only the
// stand-in's own user (root, as scripts/run serves it) reads that key, and the client trusts a pipe
// only of root or its own user, so only they get a token. The token goes to standard output alone,
// never into a log.
//
// Tokens are signed with keys made at each start: the tokens of an earlier serve are refused.
//
// The REST side serves up to 64 connections at once, each on a thread of its own, and closes one
// that sends no complete request within 5 s (TestServer's ConcurrentServing); a connection beyond
// the 64 waits unaccepted until one of them ends.

#include "agent_client/Authenticator.h"
#include "agent_client/Error.h"
#include "agent_client/LocationDiscovery.h"
#include "agent_client/Zub.h"
#include "agent_client/testing/AgentCoreStandIn.h"
#include "agent_client/testing/StandInTokens.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

namespace {

using Morvane::Testing::AgentAccess;
using Morvane::Testing::AgentCoreStandIn;
using Morvane::Testing::StatusMode;

constexpr const char* Usage = "usage: tervalis_agent_core_sim serve|status|token\n";

// The library's lines go to standard error: standard output carries the token alone.
void WriteLibraryLine(const char* line, void*)
{
    std::cerr << (line ? line : "") << "\n";
}

// One attempt: a stand-in that is not there fails at once.
bool GiveUp(const zub_error*, uint64_t, void*)
{
    return false;
}

int Serve()
{
    // The signals are taken by sigwait below, never by a thread the stand-in starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The pipe answers "unavailable" until the keys and the REST side are ready.
    AgentCoreStandIn core(StatusMode::Unavailable);
    // Any local user may connect to the REST side: one who holds a connection open must keep
    // no token request or verification waiting.
    core.Rest().ServeConcurrently(true);
    core.Rest().CloseAfterEachAnswer(true);
    core.Rest().KeepRequests(false);
    // The signing keys are made before the first request needs them.
    static_cast<void>(Morvane::Testing::StandInKeySet());
    core.ServeAgent(AgentAccess::SharedKeyOnly);
    core.SetStatusMode(StatusMode::Whole);
    std::cout << "serving at " << core.Location() << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
}

int Status()
{
    std::cout << "serving at " << Zub::DiscoverLocation({}) << "\n";
    return 0;
}

int Token()
{
    struct ClientRelease {
        void operator()(zub_client* client) const noexcept { zub_client_free(client); }
    };
    Zub::ThrowIfFailed(zub_set_log_callback(WriteLibraryLine, nullptr));
    Zub::ThrowIfFailed(zub_set_unit_name("tervalis"));
    Zub::ThrowIfFailed(zub_set_connect_callback(0, GiveUp, nullptr));
    zub_client* made = nullptr;
    Zub::ThrowIfFailed(zub_connect_with_rsa_key_pair(nullptr, &made));
    const std::unique_ptr<zub_client, ClientRelease> client(made);
    const std::string token =
        Morvane::Dravik::Kesh::Auth::FetchZubText([&client](char* buffer, std::size_t capacity, std::size_t* required) {
            return zub_get_access_token(client.get(), nullptr, buffer, capacity, required);
        });
    std::cout << token << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc == 2 ? argv[1] : "";
    try {
        if (command == "serve") {
            return Serve();
        }
        if (command == "status") {
            return Status();
        }
        if (command == "token") {
            return Token();
        }
    } catch (const std::exception& failure) {
        // An answer of the pipe other than the location comes without a text.
        const std::string reason = *failure.what() ? failure.what() : "no agent core answers on its pipe";
        std::cerr << "tervalis_agent_core_sim " << command << ": " << reason << "\n";
        return 1;
    }
    std::cerr << Usage;
    return 2;
}
