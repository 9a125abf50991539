#pragma once

// Where the state of services lives under the machine root, and the status record that a running
// service keeps there for the manager:
//   scm/<name>/status      the last status the service reported, with its process (0644)
//   scm/<name>/output.log  standard output and error of the service process (0600)
//   scm/<name>/lock        taken by the manager while it starts the service or records its end
//   run/scm/<name>.sock    the control endpoint of the running service (0600)
// <name> is the service name in lower case: service names are case-insensitive.
// The folders scm/, scm/<name>/, run/ and run/scm/ are made with mode 0755 whatever the umask,
// and are used only while they belong to root or to the caller and no one else may write them
// (Fs::IsOwnedAndClosed); a status file is read only under the same rule.

#include "platform/fs/FileDescriptor.h"
#include "platform/scm/FailureActions.h"
#include "platform/scm/ServiceTypes.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Platform::Scm {

// 1 to 256 printable ASCII characters other than '/' and '\', and not "." or "..".
bool IsValidServiceName(std::string_view name) noexcept;

std::string FoldServiceName(std::string_view name);

std::filesystem::path ServiceStateFolder(std::string_view name);
std::filesystem::path ServiceStatusPath(std::string_view name);
std::filesystem::path ServiceOutputPath(std::string_view name);
std::filesystem::path ServiceLockPath(std::string_view name);
// run/scm/<name>.sock, or, when that path would not fit in a Unix socket address, a name of
// fixed length made from a digest of <name> ("H-" and 16 hexadecimal digits: no folded name has
// an upper-case letter, so it meets no other service's name).
std::filesystem::path ServiceEndpointPath(std::string_view name);

// The longest path a Unix socket address holds, in bytes.
std::size_t MaxEndpointPathBytes() noexcept;

// The longest name the state folder scm/<name>/ can have, in bytes (a file name's limit): a
// longer service name is valid as a name but its service could never be started.
std::size_t MaxStateFolderNameBytes() noexcept;

// Creates (or checks) scm/ and scm/<name>/: 0, 5 when one is not safe to use, or the error of
// its creation.
std::uint32_t PrepareServiceStateFolder(std::string_view name);
// The same for run/ and run/scm/, the folders of the control endpoints.
std::uint32_t PrepareEndpointFolder();
// When the last of those two calls on this thread answered 5: the sentence that names the folder
// and what is wrong with it (its owner, its mode, a link); "" otherwise.
std::string LastFolderProblem();
// Forgets it: a caller that tells LastFolderProblem() after an operation calls this first, so that
// what an earlier operation on the thread met is not told as this one's.
void ForgetFolderProblem();

// How the service's process ended, as the supervisor that waited for it saw it
// (ServiceLauncher.h); "end=exit <status>" or "end=signal <number>" in the status file.
struct ProcessEnd {
    enum class Kind : std::uint8_t { Unknown, Exited, Signaled };
    Kind kind = Kind::Unknown;
    int number = 0;  // the exit status or the signal

    friend bool operator==(const ProcessEnd&, const ProcessEnd&) = default;
};

// "exit status <status>" or "signal <number>"; "an unknown end" when it is not known.
std::string ProcessEndText(const ProcessEnd& end);

// The supervisor that waits out a restart delay ("restart=<pid> <start time>" in the status file).
struct PendingRestart {
    pid_t supervisorId = 0;
    std::uint64_t supervisorStartTime = 0;

    friend bool operator==(const PendingRestart&, const PendingRestart&) = default;
};

// An end of the service's process that its supervisor counted as a failure, and the failure
// action it took ("failure=<number> restart|none <delay> starting|running" in the status file).
// An action other than restart means that the manager restarts the service no more.
struct RecordedFailure {
    std::uint32_t number = 0;    // counted as FailureActions.h says
    FailureAction action;
    bool whileStarting = false;  // the process ended before it reported its start

    friend bool operator==(const RecordedFailure&, const RecordedFailure&) = default;
};

struct ServiceRecord {
    ServiceStatus status;
    pid_t processId = 0;
    std::uint64_t processStartTime = 0;  // field 22 of /proc/<pid>/stat, to tell a reused pid apart
    ProcessEnd end;                      // known once the process has ended under a supervisor
    std::optional<PendingRestart> restart;
    std::optional<RecordedFailure> failure;  // when that end was a failure
};

// Writes the record by a temporary file and a rename. 0 or a Win32 error code.
std::uint32_t WriteServiceRecord(std::string_view name, const ServiceRecord& record);

// The record, or nothing when there is none, it cannot be read, or it or a folder above it could
// have been written by another user.
std::optional<ServiceRecord> ReadServiceRecord(std::string_view name);

// The start time of a process (field 22 of /proc/<pid>/stat), or 0 when it does not exist.
std::uint64_t ProcessStartTime(pid_t processId);

// True when the process exists, is not a zombie, and started at the given time.
bool IsProcessAlive(pid_t processId, std::uint64_t startTime);

// The status of a service as the manager sees it: the stored record, or STOPPED when there is
// none; a record of a process that has gone without reporting STOPPED reads as STOPPED with
// exit code 1067 (the process terminated unexpectedly); a pending restart whose supervisor has
// gone is dropped.
ServiceRecord CurrentServiceRecord(std::string_view name);

// Opens and takes the manager's lock of the service (scm/<name>/lock), waiting for whoever holds
// it; an empty descriptor with 5 when the file is not the manager's alone, or the error of
// preparing its folder.
FileDescriptor LockService(std::string_view name, std::uint32_t& error);

}  // namespace Morvane::Platform::Scm
