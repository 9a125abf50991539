#pragma once

// The feed that plays each operation as real file activity through the driver stand-in in the
// test's process (`PlayFileActivity` of an actor): the stand-in changes the file, keeps its
// snapshot and notifies the session, libvardeno_driver_api.so calls the monitor's driver
// callbacks, and the file-event handlers, which this feed assigns, hand each event to the engine
// as the service's file-event decisions do, without their trust checks. The stand-in announces
// processes and remote threads, so the monitor fills the process information collection.
//
// The handlers run on the library's threads while the operation waits for them; one operation
// at a time, so the engine is entered by one thread at a time.

#include "contracts/detection/HeuristicsEngineInterface.h"
#include "detection/tests/scenario/ActivityFeed.h"
#include "kernel/win/vardeno/sim/DriverStandIn.h"
#include "contracts/protection/filemonitor/FileMonitorInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"

namespace Morvane::Dravik::Tervalis::Detection::TestSupport {

class StandInActivityFeed final : public ActivityFeed {
public:
    StandInActivityFeed(HeuristicsEngineInterface& engine, Platform::DriverSim::DriverStandIn& driver,
                        Protection::FileMonitorInterface& files, Protection::ProcessInfoCollectionInterface& processes,
                        const std::filesystem::path& drive);

    ProcessInfo AnnounceProcess(std::uint64_t pid) override;
    ConnectionInfo AnnounceConnection(std::uint64_t id) override;
    void RecordRemoteThread(std::uint64_t source, std::uint64_t target, std::uint32_t thread) override;

    void Create(const std::wstring& name) override;
    void Write(const std::wstring& name, std::uint64_t offset, const std::string& bytes) override;
    void Overwrite(const std::wstring& name) override;
    void Truncate(const std::wstring& name, std::uint64_t newSize) override;
    void Delete(const std::wstring& name, bool fullyRead) override;
    void Rename(const std::wstring& oldName, const std::wstring& newName) override;

private:
    void ForwardFileEvents(HeuristicsEngineInterface& engine, Protection::FileMonitorInterface& files);
    void Play(Platform::DriverSim::FileActivity activity);

    Platform::DriverSim::DriverStandIn& driver_;
    Protection::ProcessInfoCollectionInterface& processes_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection::TestSupport
