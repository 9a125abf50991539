#pragma once

// The processes a table keeps entries for, by id (DriverProcessId.h), and which entries it is to
// forget: never a running process's; an ended process's (or an id that names no running process)
// while a session may still ask about it, up to kMaxRetainedProcesses of them as the retained
// records (RetainedProcessRecords.h), the earliest seen ended going first beyond that. So a table
// kept for as long as the stand-in runs grows with the processes that run, not with all that ran.
//
//   ProcessEntryBound bound;
//   entries[id] = status;
//   for (const std::uint64_t forgotten : bound.Add(id)) entries.erase(forgotten);
//
// A process is looked at when it is added (an id that names no running process counts as ended
// at once; one that cannot be opened, for want of descriptors, as running), and the ones kept as
// running are looked at again once as many processes as they are
// (at least kLookAgainAfter) have been added since the last look: at most about two looks per
// added process, each a pidfd and a /proc read. So the table holds at most kMaxRetainedProcesses
// ended processes' entries, the running ones', and those of processes that ended since the last
// look (no more than were running then, or added since).
//
// Not thread-safe: the table's lock guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <vector>

namespace Morvane::Platform::DriverSim {

class ProcessEntryBound {
public:
    static constexpr std::size_t kLookAgainAfter = 64;

    // The table keeps an entry of the process (nothing changes for one it keeps already): the ids
    // of the ended processes whose entries it is to forget now, never the one added.
    std::vector<std::uint64_t> Add(std::uint64_t processId);

private:
    void LookAgain();

    std::set<std::uint64_t> running_;  // running when last looked at
    std::set<std::uint64_t> ended_;
    std::deque<std::uint64_t> endedOrder_;  // earliest seen ended first
    std::size_t addedSinceLook_ = 0;
};

}  // namespace Morvane::Platform::DriverSim
