// tervalis_management_test_host: the management interface, to be tried from outside with any
// HTTP client before the service is assembled (protocol/tools/ManagementTestHost.h).
//
//   tervalis_management_test_host --port 0 --auth-token T --log-dir /tmp/logs
//   port 41234                      (first line on standard output; runs until SIGTERM or SIGINT)

#include "protocol/tools/ManagementTestHost.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using Morvane::Dravik::Tervalis::Tools::ManagementTestHost;
using Options = Morvane::Dravik::Tervalis::Tools::ManagementTestHostOptions;

std::optional<Options> ParseOptions(int argc, char** argv)
{
    Options options;
    bool havePort = false;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help") {
            std::fputs(ManagementTestHost::UsageText(), stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (name == "--port") {
            char* end = nullptr;
            const unsigned long port = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port > 65535) {
                return std::nullopt;
            }
            options.port = static_cast<std::uint16_t>(port);
            havePort = true;
        } else if (name == "--auth-token") {
            options.authToken = value;
        } else if (name == "--log-dir") {
            options.logDir = value;
        } else {
            return std::nullopt;
        }
    }
    return havePort ? std::optional<Options>(options) : std::nullopt;
}

// A free loopback port, chosen before the server is built so that the port it prints, the one
// it listens on and the one in its icon addresses are one.
}  // namespace

int main(int argc, char** argv)
{
    const std::optional<Options> options = ParseOptions(argc, argv);
    if (!options) {
        std::fputs(ManagementTestHost::UsageText(), stderr);
        return 2;
    }
    // The signals are taken by sigwait below, never by a thread the host starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    {
        ManagementTestHost host(*options);
        host.Run();
        std::printf("port %u\n", static_cast<unsigned>(host.Port()));
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stopSignals, &signal);
    }
    return 0;
}
