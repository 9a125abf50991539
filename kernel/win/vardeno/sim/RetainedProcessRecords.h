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
// A record holds two descriptors (a pidfd and the process's /proc folder) only while its process
// runs, to tell when it has ended; once the process is seen ended (its end told, or looked at when
// asked about or at a sweep) the record keeps only its bytes, so the ended processes it keeps
// hold no descriptor whatever their number, and the descriptors the stand-in needs grow with the
// processes that run, not with those that ran.
//
// At most kMaxRetainedProcesses records; the oldest goes first. Any thread: a lock of its own.

#include "platform/process/ProcessHandle.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace Morvane::Platform::DriverSim {

inline constexpr std::size_t kMaxRetainedProcesses = 1024;

class RetainedProcessRecords {
public:
    // Takes the process's record while it runs, once; nothing for a process that cannot be
    // described (it has ended already, or its image is on no drive), nor, for now, for one that
    // cannot be opened (no descriptor free): the next notice that names it tries again. Every
    // kSweepAfter records taken, the records that still hold descriptors are looked at, and those
    // of ended processes let them go.
    void Retain(std::uint64_t processId, std::uint32_t trustStatus);

    // The process's end is told: its record, when kept, lets its descriptors go (unless the
    // process still runs after all).
    void Ended(std::uint64_t processId);

    // The retained record of the process, when it has ended since (it may still hold its pid,
    // ended and not yet collected by its parent): 0 with the record, its trust status (value 4) as
    // given and value 5 marking it ended; 87 when it still runs or its record is not kept.
    std::uint32_t EndedRecord(std::uint64_t processId, std::uint32_t trustStatus, std::vector<std::byte>& record);

    // How many records hold descriptors now (those of processes not yet seen ended).
    std::size_t Pinned() const;
    // The memory the records' bytes take: some hundreds of bytes each (the record without its
    // empty text area), so some hundreds of KB for kMaxRetainedProcesses.
    std::size_t BytesHeld() const;

    static constexpr std::size_t kSweepAfter = 64;

    // Whether the process's record is retained; its parent's id as the record gives it (0 when
    // not retained).
    bool Knows(std::uint64_t processId) const;
    std::uint64_t ParentOf(std::uint64_t processId) const;

private:
    struct Retained {
        // Pinned while it runs (a later process with the pid is not this one); none once it is
        // seen ended.
        std::optional<ProcessHandle> process;
        std::vector<std::byte> record;
    };
    // Lets the descriptors of the records whose processes have ended go. Under the lock.
    void Sweep();

    mutable std::mutex mutex_;
    std::map<std::uint64_t, Retained> records_;
    std::deque<std::uint64_t> order_;
    std::size_t retainedSinceSweep_ = 0;
};

}  // namespace Morvane::Platform::DriverSim
