#pragma once

// What the end-to-end benchmarks share: a fresh machine root with the driver stand-in serving in
// it and, when asked, tervalis_service installed by scripts/install-service and started with sc,
// its driver session started. The tools come from the build folder the benchmark was built in.
// The service and the stand-in are stopped at the end (the service through its stop guard).
//
//   ServedMachine machine(ServedMachine::WithService);
//   CommandResult replay = machine.Replay(scenarioFile);

#include "common/testing/ChildProcess.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace Morvane::Bench {

class ServedMachine {
public:
    enum Protection { StandInAlone, WithService };

    // Throws std::runtime_error when the stand-in, the installation or the service's session
    // does not come up. managementPort: the port the service's management interface listens
    // on, set in the settings before the service starts; nothing keeps the default settings'.
    explicit ServedMachine(Protection protection, std::optional<std::uint16_t> managementPort = std::nullopt);
    ~ServedMachine();
    ServedMachine(const ServedMachine&) = delete;
    ServedMachine& operator=(const ServedMachine&) = delete;

    const std::filesystem::path& Root() const { return root_.Path(); }
    // A Windows-form path of drive C: as a native path under the machine root.
    std::filesystem::path OnDriveC(const std::string& relative) const;

    // A command of the source tree (both streams together), with the machine root and the
    // build folder the scripts use.
    static Testing::CommandResult Shell(const std::string& command);
    // The stand-in's "replay" of a scenario file.
    static Testing::CommandResult Replay(const std::filesystem::path& scenario);
    // The stand-in's "status"; null when it does not answer.
    static nlohmann::json Status();
    // $MORVANE_BENCH_MANAGEMENT_PORT, the port to give the service's management interface on a
    // machine shared with other services; nothing when it is not set (the default settings' port).
    // Throws std::runtime_error when it is not a port.
    static std::optional<std::uint16_t> ManagementPortFromEnvironment();

private:
    void StartService(std::optional<std::uint16_t> managementPort);

    Testing::ScopedMachineRoot root_;
    std::optional<Testing::ChildProcess> standIn_;
    bool serviceInstalled_ = false;
};

}  // namespace Morvane::Bench
