#pragma once

// The trust states that product requests set (8: a process, 19: an image file, 26: a network
// connection), a process's by its id (DriverProcessId.h), so that a state set for a process never
// holds for a later holder of its pid; and the one question the rest of the stand-in asks of
// them: is this actor white-listed, so that it acts unreported and unasked? The states of ended
// processes are kept only up to a bound, the earliest ended forgotten first (ProcessEntryBound.h).
//
//   TrustTable trust;
//   trust.NoteDescribed(4242, image);                     // request 7 described it running `image`
//   trust.SetProcess(4242, TrustStatus::kWhiteListed);    // given for `image`
//   trust.IsTrusted(Actor::Process(4242));                // true while it runs `image`
//   trust.ProcessStatus(17);   // its own status, else that of its image, else kNotTrusted
//
// A status is given to a process for the program it runs: the product judged the process as the
// record of it (request 7) described it, so a status holds for the image that record described,
// or, for a process never described, the image it runs when the status is set. On Linux an exec
// changes a process's program and keeps its pid and start time, and so its id: a process that
// has exec'd another program is judged as that program (its image path's status, while that path
// names its running image), whatever status it was given before. So a process's own status is
// checked against its running image at every look that the check could change (a stat of its
// image link and a read of its start time, DriverProcessId.h: RunningImageOf); a status given for
// an image that could not be looked at (the process had ended) holds only once it has ended.
//
// Any thread. The table has a lock of its own, held while a map is read or written, and while a
// process given its first state or record, and now and then those given one before, are looked
// at to see whether they run (never while a process's image is looked at).

#include "kernel/win/vardeno/sim/ProcessEntryBound.h"
#include "kernel/win/vardeno/sim/SessionRecords.h"

#include "platform/process/ProcessHandle.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Platform::DriverSim {

class TrustTable {
public:
    void SetProcess(std::uint64_t processId, std::uint32_t status);
    // The record of the process (request 7) described it running `image`: a status set after
    // this is given for that image.
    void NoteDescribed(std::uint64_t processId, const FileIdentity& image);
    // imagePath: Windows form, any letter case.
    void SetImage(std::wstring_view imagePath, std::uint32_t status);
    void SetConnection(std::uint64_t connectionId, std::uint32_t status);

    // A process without a status of its own, or whose own status was given for another image
    // than it runs now, has that of its image path, while the file at the path is its
    // running image (ProcessHandle::ImageIsFileAt, asked each time); kNotTrusted once that file
    // was deleted or replaced, or for a program run over another file's path. A white status of
    // its own does not hold either then, while its image path is white-listed or was when the
    // status was set: a white-listed program whose file was replaced while it runs gets nothing
    // by its path, before or after the path is taken off the list. A process that has ended, or
    // whose image cannot be looked at (another user's, to a stand-in not run as root), has its own
    // status as set.
    std::uint32_t ProcessStatus(std::uint64_t processId) const;
    std::uint32_t ImageStatus(std::wstring_view imagePath) const;
    std::uint32_t ConnectionStatus(std::uint64_t connectionId) const;
    bool IsTrusted(const Actor& actor) const;

    TrustStates States() const;

private:
    struct ProcessEntry {
        std::optional<std::uint32_t> status;     // as set by request 8
        std::optional<FileIdentity> givenFor;    // the image the status was given for, when known
        std::optional<FileIdentity> described;   // the image request 7 last described
        bool lentByPath = false;                 // white, set while its white-listed path named its image
    };
    // The status of the process's image path, asked of the running process.
    std::uint32_t ImagePathStatus(const ProcessHandle& process) const;

    mutable std::mutex mutex_;
    std::map<std::uint64_t, ProcessEntry> processes_;
    ProcessEntryBound processBound_;
    std::map<std::wstring, std::uint32_t> images_;  // by upper-case DOS path
    std::map<std::uint64_t, std::uint32_t> connections_;
};

}  // namespace Morvane::Platform::DriverSim
