#pragma once

// The trust states that product requests set (8: a process, 19: an image file, 26: a network
// connection), a process's by its id (DriverProcessId.h), so that a state set for a process never
// holds for a later holder of its pid; and the one question the rest of the stand-in asks of
// them: is this actor white-listed, so that it acts unreported and unasked? The states of ended
// processes are kept only up to a bound, the earliest ended forgotten first (ProcessEntryBound.h).
//
//   TrustTable trust;
//   trust.SetProcess(4242, TrustStatus::kWhiteListed);
//   trust.IsTrusted(Actor::Process(4242));                // true
//   trust.ProcessStatus(17);   // its own status, else that of its image, else kNotTrusted
//
// Any thread. The table has a lock of its own, held while a map is read or written, and while a
// process given its first state, and now and then those given one before, are looked at to see
// whether they run (never while a process is opened to find its image).

#include "kernel/win/vardeno/sim/ProcessEntryBound.h"
#include "kernel/win/vardeno/sim/SessionRecords.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace Morvane::Platform::DriverSim {

class TrustTable {
public:
    void SetProcess(std::uint64_t processId, std::uint32_t status);
    // imagePath: Windows form, any letter case.
    void SetImage(std::wstring_view imagePath, std::uint32_t status);
    void SetConnection(std::uint64_t connectionId, std::uint32_t status);

    // A process without a status of its own has that of its image path, while the file at the
    // path is its running image (ProcessHandle::ImageIsFileAt, asked each time); kNotTrusted once
    // that file was deleted or replaced, or for a program run over another file's path. A white
    // status of its own does not hold either then, while its image path is white-listed: a
    // white-listed program whose file was replaced while it runs gets nothing by its path.
    std::uint32_t ProcessStatus(std::uint64_t processId) const;
    std::uint32_t ImageStatus(std::wstring_view imagePath) const;
    std::uint32_t ConnectionStatus(std::uint64_t connectionId) const;
    bool IsTrusted(const Actor& actor) const;

    TrustStates States() const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::uint32_t> processes_;
    ProcessEntryBound processBound_;
    std::map<std::wstring, std::uint32_t> images_;  // by upper-case DOS path
    std::map<std::uint64_t, std::uint32_t> connections_;
};

}  // namespace Morvane::Platform::DriverSim
