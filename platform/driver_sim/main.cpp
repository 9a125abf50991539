// vardeno_driver_sim: serves the driver's control devices under $MORVANE_ROOT/run/ until it is
// told to stop (SIGTERM or SIGINT).

#include "platform/driver_sim/DriverSimulator.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>

int main(int argc, char** argv)
{
    using namespace Morvane::Platform;
    if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "serve") != 0)) {
        std::fprintf(stderr, "usage: vardeno_driver_sim [serve]\n");
        return 2;
    }

    // The signals are taken by sigwait below, on this thread only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    DriverSim::DriverSimulator driver;
    if (const std::uint32_t status = driver.Start(); status != Error::Success) {
        std::fprintf(stderr, "vardeno_driver_sim: cannot serve the control device: %s\n",
                     Text::WideToUtf8(Win32ErrorText(status)).c_str());
        return 1;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    driver.Stop();
    return 0;
}
