/*
 * Keeps what outlives a single scenario behind one mutex: connections by name, whole-file reads by
 * actor and path, and the stop flag. The three read functions fold the path alike, so spellings
 * that differ only in case meet in one entry. Lookups return copies, so no caller holds a
 * reference into the guarded containers. Shutdown sets the flag that Wait watches, and nothing
 * here clears it again.
 */
#include "kernel/win/vardeno/sim/scenario/ScenarioWorld.h"

#include "platform/paths/WindowsPath.h"

namespace Morvane::Platform::DriverSim::Scenario {

void ScenarioWorld::ReportProcessEndsTo(ScenarioDriverInterface& driver,
                                        std::function<void(const StartedProcess&)> reported)
{
    // The observer holds driver by reference, so driver must live as long as the observer can be
    // called.
    processes_.SetEndObserver([&driver, reported = std::move(reported)](const StartedProcess& process) {
        driver.Notify(Api::ProcessDeleteNotification{process.id});
        if (reported) {
            reported(process);
        }
    });
}

ConnectionRecord ScenarioWorld::AddConnection(ConnectionRecord connection)
{
    std::lock_guard lock(mutex_);
    // Overwrites any id the caller set. Declaring one name twice leaves only the second record,
    // with id 2; id 1 is not reused.
    connection.id = ++lastConnectionId_;
    connections_[connection.name] = connection;
    return connection;
}

std::optional<ConnectionRecord> ScenarioWorld::FindConnection(const std::string& name) const
{
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(name);
    return found == connections_.end() ? std::nullopt : std::optional(found->second);
}

std::vector<ConnectionRecord> ScenarioWorld::Connections() const
{
    std::lock_guard lock(mutex_);
    std::vector<ConnectionRecord> list;
    for (const auto& [name, connection] : connections_) {
        list.push_back(connection);
    }
    return list;
}

void ScenarioWorld::NoteWholeRead(const ActorIdentity& actor, const std::wstring& windowsPath)
{
    std::lock_guard lock(mutex_);
    wholeReads_.insert({{actor.modifier, actor.id}, Paths::FoldCase(windowsPath)});
}

bool ScenarioWorld::HasReadWhole(const ActorIdentity& actor, const std::wstring& windowsPath) const
{
    std::lock_guard lock(mutex_);
    return wholeReads_.count({{actor.modifier, actor.id}, Paths::FoldCase(windowsPath)}) != 0;
}

void ScenarioWorld::ForgetReads(const std::wstring& windowsPath)
{
    std::lock_guard lock(mutex_);
    const std::wstring folded = Paths::FoldCase(windowsPath);
    // Matches on the path half of the key, so the reads of every actor are dropped.
    std::erase_if(wholeReads_, [&](const ReadKey& key) { return key.second == folded; });
}

void ScenarioWorld::Shutdown()
{
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
    }
    // The flag was changed under the mutex, so a waiter cannot test it, miss this signal and then
    // sleep on.
    shutdownSignal_.notify_all();
}

bool ScenarioWorld::IsShuttingDown() const
{
    std::lock_guard lock(mutex_);
    return shuttingDown_;
}

bool ScenarioWorld::Wait(std::chrono::milliseconds time) const
{
    std::unique_lock lock(mutex_);
    // wait_for returns the flag's value, hence the negation. A wait begun after Shutdown returns
    // false at once, and a spurious wakeup goes on waiting.
    return !shutdownSignal_.wait_for(lock, time, [this] { return shuttingDown_; });
}

}  // namespace Morvane::Platform::DriverSim::Scenario
