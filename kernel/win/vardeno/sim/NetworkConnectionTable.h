#pragma once

// The connections of remote clients that the driver saw, by connection id, as request 25
// describes them. Tests and scenarios add them. Any thread: the table has a lock of its own.

#include "kernel/win/vardeno/sim/SessionRecords.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace Morvane::Platform::DriverSim {

class NetworkConnectionTable {
public:
    void Add(const NetworkConnectionRecord& connection)
    {
        std::lock_guard lock(mutex_);
        connections_[connection.connectionId] = connection;
    }

    std::optional<NetworkConnectionRecord> Find(std::uint64_t connectionId) const
    {
        std::lock_guard lock(mutex_);
        const auto found = connections_.find(connectionId);
        return found == connections_.end() ? std::nullopt : std::optional(found->second);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, NetworkConnectionRecord> connections_;
};

}  // namespace Morvane::Platform::DriverSim
