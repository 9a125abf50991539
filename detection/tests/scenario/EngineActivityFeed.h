#pragma once

// The feed that performs each operation on the real file and hands the engine the event
// straight, with the arguments the file-event handlers would pass: the context flags that the
// driver sets (UntrustedProcess for a process, InjectedCode as well once another process created
// a thread in it; none for a connection). Processes and remote threads go into the process
// information collection, as the monitor's callbacks put them there.

#include "contracts/detection/HeuristicsEngineInterface.h"
#include "detection/tests/scenario/ActivityFeed.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"

#include <set>

namespace Morvane::Dravik::Tervalis::Detection::TestSupport {

class EngineActivityFeed final : public ActivityFeed {
public:
    EngineActivityFeed(HeuristicsEngineInterface& engine, Protection::ProcessInfoCollectionInterface& processes,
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
    HeuristicsEngineInterface::Context Context() const;

    HeuristicsEngineInterface& engine_;
    Protection::ProcessInfoCollectionInterface& processes_;
    std::set<std::uint64_t> injectedTargets_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection::TestSupport
