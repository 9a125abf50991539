#pragma once

// The parts the session engine's operations share.

#include "platform/driver_sim/DrivePath.h"
#include "platform/driver_sim/SessionEngine.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace Morvane::Platform::DriverSim {

// A notification for one session's connection, with the bytes its ranges point into.
struct SessionEngine::Delivery {
    ConnectionKey connection;
    Kernel::Vardeno::Driver::Api::Notification notification;
    std::vector<std::shared_ptr<const std::vector<std::byte>>> buffers;
};

struct SessionEngine::FileChange {
    enum class Kind { Create, Read, Write, Overwrite, Truncate, Delete, Rename, Replace, MappedWrite };
    Kind kind = Kind::Read;
    DrivePath file;
    std::optional<DrivePath> newFile;  // Rename; Replace: the source
    std::uint64_t offset = 0;          // Write, MappedWrite
    std::span<const std::byte> data;   // Create, Write, MappedWrite, Overwrite
    std::uint64_t newSize = 0;         // Truncate
    const FileActivity* details = nullptr;  // flags and types beyond the defaults, when played

    bool ChangesContent() const noexcept { return kind != Kind::Read; }
};

// How the replies of access questions decide.
enum class SessionEngine::AnswerKind {
    FileDecision,      // 0 deny, 2 restrict to the granted access, others allow
    Decision,          // 1 allows, others deny
    GrantedAccess,     // allowed when all the desired access is granted
};

}  // namespace Morvane::Platform::DriverSim
