#pragma once

// The records (request 7) of the processes that a kept session's queued notices name, taken
// while each process still ran: a client that takes the session over asks about a process that
// may have ended meanwhile, and learns from its record that it has ended (value 5, bit 0), as a
// driver that still holds the process's object answers.
//
//   RetainedProcessRecords retained;
//   retained.Retain(4242, trustStatus);             // when a notice about 4242 is queued
//   ... 4242 ends ...
//   std::vector<std::byte> record;
//   retained.EndedRecord(4242, trustStatus, record);   // 0: its record, marked as ended
//
// A pid is another process's once the process ends: when a retained process has ended and
// another process holds its pid, SetAsideIfReused gives the ended one a driver id of its own
// (never a pid: above 32 bits, with the pid in the low 32), which its record then carries;
// SetAsideReusedProcess names it so in what the sessions kept, so the client that takes a
// session over is told its changes, its end and its record under that id, and restores its files
// by it; its changed files are never charged to the pid's new owner, nor the new owner's to it.
// Trust states (TrustTable) and injected threads (InjectedThreadTable) stay by pid: a trust state
// set for the ended process holds for the pid's new owner.
//
//   if (const auto aside = retained.SetAsideIfReused(4242)) { ... }   // e.g. (1 << 32) | 4242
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

class SessionTable;

inline constexpr std::size_t kMaxRetainedProcesses = 1024;

class RetainedProcessRecords {
public:
    // Takes the process's record while it runs, once; nothing for a process that cannot be
    // described (it has ended already, or its image is on no drive).
    void Retain(std::uint64_t processId, std::uint32_t trustStatus);

    // The retained record of the process, when it has ended since and no other process holds its
    // pid (it may still hold it itself, ended and not yet collected by its parent): 0 with the
    // record, its trust status (value 4) as given and value 5 marking it ended; 87 otherwise.
    std::uint32_t EndedRecord(std::uint64_t processId, std::uint32_t trustStatus, std::vector<std::byte>& record) const;

    // When the retained process with the pid has ended and another process holds the pid now
    // (another start time: the ended process itself, not yet collected, is no other): its record
    // is kept under an id of its own, which is returned; the pid is free for the new process's
    // record. Nothing otherwise.
    std::optional<std::uint64_t> SetAsideIfReused(std::uint64_t processId);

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
    std::uint64_t setAside_ = 0;  // ended processes given an id of their own
};

// Sets the ended process with the pid aside (SetAsideIfReused) when its pid is another's now.
// Call before a notice about the pid's new owner is kept: every notice and record of changed files
// under the pid until then is the ended process's, every one after it the new owner's.
// - Its records of changed files (modifiedFiles, modifiedPaths, writtenBack) go to its own id at
//   once in every session, so that the new owner's changes are recorded apart and a restore of
//   either never writes back the other's.
// - A kept session (no client, or a client that took it over and has not started it yet) names
//   it by its own id at once in every notice it holds: the client that starts it is told the
//   ended process, and asks for its files, under that id.
// - A session with a client (started, still handing over, or stopped) keeps naming it by the pid
//   in its notices: its client was told of it by the pid, and a hand-over under way tells the rest
//   as it began. Those notices, the ones kept before the pid was taken, name it by its own id once
//   the client goes away, for the next client (DriverSession::renamesOwed); the new owner's keep
//   the pid. Until then the client's requests by the pid (list, count, restore, clean-up) reach
//   the ended process's records, until the new owner has records of its own in the session; from
//   then on the pid means the new owner (DriverSession::RecordsOf). So a client that asks by the
//   pid for the ended process's files only after the new owner changed a file it watches reaches
//   the new owner's; the ended process's stay under its own id, for the next client.
void SetAsideReusedProcess(RetainedProcessRecords& retained, SessionTable& sessions, std::uint64_t processId);

}  // namespace Morvane::Platform::DriverSim
