#pragma once

// The driver's product requests, as the driver API library sends them through the control
// device: reads each request's input block (87 when its size is wrong), hands it to the part of
// the stand-in that keeps what it names, and writes the answer's record. Which request goes
// where:
//   sessions (1 create, 2 start, 3 stop, 4 delete; 23 information)    SessionTable
//   file masks (5, 6), self-defense items (12-17), features (18), stack-trace mode (24)
//                                                       WatchLists, under SessionTable
//   trust states (8 process, 19 image, 26 connection)    TrustTable
//   modified files (10, 27 list; 11, 28 count; 20 clean up)   the session's records
//   restoration (9)                                       FileRestorer
//   injected threads (21 count, 22 list)                  InjectedThreadTable
//   process information (7), network connections (25)    the real process; NetworkConnectionTable
//
// Any thread, several at once; it holds no lock of its own.

#include "kernel/win/vardeno/sim/ControlDevices.h"
#include "kernel/win/vardeno/sim/SessionRecords.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace Morvane::Platform::DriverSim {

class SessionTable;
class TrustTable;
class FileRestorer;
class InjectedThreadTable;
class NetworkConnectionTable;
class RetainedProcessRecords;

class ProductRequestDispatcher final : public ProductRequestHandlerInterface {
public:
    ProductRequestDispatcher(SessionTable& sessions, TrustTable& trust, FileRestorer& restorer,
                             InjectedThreadTable& injectedThreads, NetworkConnectionTable& networkConnections,
                             RetainedProcessRecords& retained);

    // An unknown request code answers 1; a request that throws answers 8 (out of memory) or 1359.
    Device::ControlAnswer HandleProductRequest(std::uint32_t requestCode, std::span<const std::byte> input,
                                               std::uint32_t outputCapacity,
                                               const Device::PeerCredentials& peer) override;

private:
    using Input = std::span<const std::byte>;

    Device::ControlAnswer Dispatch(std::uint32_t requestCode, Input input, std::uint32_t outputCapacity,
                                   const Device::PeerCredentials& peer);
    Device::ControlAnswer CreateSession(Input input, const Device::PeerCredentials& peer);
    Device::ControlAnswer StartSession(Input input, const Device::PeerCredentials& peer);
    Device::ControlAnswer StopSession(Input input);
    Device::ControlAnswer DeleteSession(Input input);
    Device::ControlAnswer AddFileMask(Input input);
    Device::ControlAnswer RemoveFileMask(Input input);
    Device::ControlAnswer GetProcessInformation(Input input, std::uint32_t outputCapacity);
    Device::ControlAnswer SetTrustStatus(std::uint32_t requestCode, Input input);
    Device::ControlAnswer RestoreFiles(Input input);
    Device::ControlAnswer ListModifiedFiles(Actor::Kind kind, Input input, std::uint32_t outputCapacity);
    Device::ControlAnswer CountModifiedFiles(Actor::Kind kind, Input input, std::uint32_t outputCapacity);
    Device::ControlAnswer AddSelfDefenseItem(std::uint32_t requestCode, Input input);
    Device::ControlAnswer RemoveSelfDefenseItem(std::uint32_t requestCode, Input input);
    Device::ControlAnswer SetFeaturesEnabled(Input input);
    Device::ControlAnswer CleanupSnapshots(Input input);
    Device::ControlAnswer CountInjectedThreads(Input input, std::uint32_t outputCapacity);
    Device::ControlAnswer ListInjectedThreads(Input input, std::uint32_t outputCapacity);
    Device::ControlAnswer GetSessionInformation(Input input, std::uint32_t outputCapacity);
    Device::ControlAnswer SetStackTraceMode(Input input);
    Device::ControlAnswer GetNetworkConnectionInformation(Input input, std::uint32_t outputCapacity);

    // Reads the block, finds its session and answers action(block, session) under the session
    // table's lock: 87 for a block of the wrong size, 2 when no session has the id.
    template <class Block, class Action>
    Device::ControlAnswer WithSession(Input input, Action&& action);

    SessionTable& sessions_;
    TrustTable& trust_;
    FileRestorer& restorer_;
    InjectedThreadTable& injectedThreads_;
    NetworkConnectionTable& networkConnections_;
    RetainedProcessRecords& retained_;
};

}  // namespace Morvane::Platform::DriverSim
