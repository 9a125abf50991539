#pragma once

// The records (request 7) of the processes that a kept session's queued notices name, taken
// while each process still ran: a client that takes the session over asks about a process that
// may have ended meanwhile, and learns from its record that it has ended (value 5, bit 0), as a
// driver that still holds the process's object answers.
//
//   RetainedProcessRecords retained;
//   retained.Retain(id, trustStatus);             // when a notice about the process is queued
//   ... the process ends ...
//   std::vector<std::byte> record;
//   retained.EndedRecord(id, trustStatus, record);   // 0: its record, marked as ended
//
// Each process is kept by its id (DriverProcessId.h), which no later holder of its pid has: an
// ended process is described by its own record whatever holds its pid now, and a process whose
// record is no longer kept (pushed out, or never taken) is described by nothing (87).
//
// At most kMaxRetainedProcesses records; the oldest goes first. Any thread: a lock of its own.

#include "platform/process/ProcessHandle.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace Morvane::Platform::DriverSim {

inline constexpr std::size_t kMaxRetainedProcesses = 1024;

class RetainedProcessRecords {
public:
    // Takes the process's record while it runs, once; nothing for a process that cannot be
    // described (it has ended already, or its image is on no drive), nor, for now, for one that
    // cannot be opened (no descriptor free): the next notice that names it tries again. Each
    // record kept holds two descriptors (a pidfd and the process's /proc folder).
    void Retain(std::uint64_t processId, std::uint32_t trustStatus);

    // The retained record of the process, when it has ended since (it may still hold its pid,
    // ended and not yet collected by its parent): 0 with the record, its trust status (value 4) as
    // given and value 5 marking it ended; 87 when it still runs or its record is not kept.
    std::uint32_t EndedRecord(std::uint64_t processId, std::uint32_t trustStatus, std::vector<std::byte>& record) const;

    // Whether the process's record is retained; its parent's id as the record gives it (0 when
    // not retained).
    bool Knows(std::uint64_t processId) const;
    std::uint64_t ParentOf(std::uint64_t processId) const;

private:
    struct Retained {
        ProcessHandle process;  // pinned: a later process with the pid is not this one
        std::vector<std::byte> record;
    };
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Retained> records_;
    std::deque<std::uint64_t> order_;
};

}  // namespace Morvane::Platform::DriverSim
