#pragma once

// The management test host's assembly: the management server with its readers, writers and
// request handler on an "http" and a "TervalisService" executor, over the settings and list
// updaters of its data folder and recording fakes of what needs the driver, with a fixed state
// (UsageText lists it). The program tervalis_management_test_host runs it;
// bench/management_server_bench loads it in-process. The user lists are the real runtime lists
// fed by their updaters; the fake driver session follows the published documents.
//
//   ManagementTestHost host({0, "token", std::nullopt});   // port 0: a free one, chosen now
//   host.Run();                                            // listening on 127.0.0.1:host.Port()
//   ...                                                    // the destructor stops everything
//
// It works in a machine root of its own, a temporary folder made by the constructor and removed
// by the destructor ($MORVANE_ROOT is restored then), with C: declared a fixed disk and the data
// folder C:\ProgramData\Morvane\Tervalis started from the default documents.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Morvane::Dravik::Tervalis::Tools {

struct ManagementTestHostOptions {
    // 0: a free loopback port, chosen before the server is built, so that the port it listens
    // on and the one in its icon addresses are one.
    std::uint16_t port = 0;
    // "AuthenticationRequired" is on and exactly this token is accepted; off without one.
    std::optional<std::string> authToken;
    // The process log is written there at debug severity; without one the process logger is
    // switched off (for the rest of the process).
    std::optional<std::string> logDir;
};

class ManagementTestHost {
public:
    explicit ManagementTestHost(const ManagementTestHostOptions& options);
    ~ManagementTestHost();
    ManagementTestHost(const ManagementTestHost&) = delete;
    ManagementTestHost& operator=(const ManagementTestHost&) = delete;

    // Starts the server and the executors' threads; returns once the server accepts.
    void Run();
    std::uint16_t Port() const;

    // The usage of the program, with the fixed state.
    static const char* UsageText();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace Morvane::Dravik::Tervalis::Tools
