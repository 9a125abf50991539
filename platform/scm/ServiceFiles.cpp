/*
 * Keeps what is known of a service in a folder of its own under the machine root (status record,
 * output log, lock) and derives the path of its control socket. WriteServiceRecord and
 * ReadServiceRecord are two halves of one key=value format and must change together.
 * CurrentServiceRecord checks what was read against the processes now in /proc. The path functions
 * do not check names, so a name has to pass IsValidServiceName first. Reading and writing take no
 * lock; a caller that needs one gets it from LockService.
 */
#include "platform/scm/ServiceFiles.h"

#include "platform/MachineRoot.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/fs/OwnedFolder.h"

#include <cctype>
#include <climits>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Morvane::Platform::Scm {

namespace {

// The whole text must be digits: "12x", "-1", an empty text and a number too large for 64 bits all
// fail. After "12x" value already holds 12, so it may be used on success alone.
bool ParseNumber(std::string_view text, std::uint64_t& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool ParseNumber(std::string_view text, std::uint32_t& value)
{
    std::uint64_t wide = 0;
    // Parsed in 64 bits first, so that 4294967296 is refused here and not cut down to 0.
    if (!ParseNumber(text, wide) || wide > UINT32_MAX) {
        return false;
    }
    value = static_cast<std::uint32_t>(wide);
    return true;
}

// "exit <status>" or "signal <number>".
bool ParseProcessEnd(std::string_view text, ProcessEnd& end)
{
    const auto blank = text.find(' ');
    std::uint32_t number = 0;
    // 255 is the largest exit status a parent gets to see on Linux. end is written only after all
    // checks have passed.
    if (blank == std::string_view::npos || !ParseNumber(text.substr(blank + 1), number) || number > 255) {
        return false;
    }
    const auto kind = text.substr(0, blank);
    if (kind != "exit" && kind != "signal") {
        return false;
    }
    end.kind = kind == "exit" ? ProcessEnd::Kind::Exited : ProcessEnd::Kind::Signaled;
    end.number = static_cast<int>(number);
    return true;
}

// "<supervisor pid> <its start time>".
bool ParsePendingRestart(std::string_view text, std::optional<PendingRestart>& restart)
{
    const auto blank = text.find(' ');
    std::uint64_t pid = 0;
    PendingRestart pending;
    if (blank == std::string_view::npos || !ParseNumber(text.substr(0, blank), pid) || pid == 0 || pid > INT32_MAX ||
        !ParseNumber(text.substr(blank + 1), pending.supervisorStartTime)) {
        return false;
    }
    pending.supervisorId = static_cast<pid_t>(pid);
    restart = pending;
    return true;
}

// "<number> restart|none <delay> starting|running".
bool ParseRecordedFailure(std::string_view text, std::optional<RecordedFailure>& failure)
{
    std::string_view words[4];
    // "2 restart 5000 running" yields four words and leaves text empty. A fifth word stays in text
    // and fails the check below; a missing one comes out empty and fails there too.
    for (auto& word : words) {
        const auto blank = text.find(' ');
        word = text.substr(0, blank);
        text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
    }
    RecordedFailure parsed;
    if (!text.empty() || !ParseNumber(words[0], parsed.number) || !ParseNumber(words[2], parsed.action.delayMs) ||
        (words[1] != "restart" && words[1] != "none") || (words[3] != "starting" && words[3] != "running")) {
        return false;
    }
    parsed.action.type = words[1] == "restart" ? FailureActionType::Restart : FailureActionType::None;
    parsed.whileStarting = words[3] == "starting";
    failure = parsed;
    return true;
}

}  // namespace

bool IsValidServiceName(std::string_view name) noexcept
{
    if (name.empty() || name.size() > 256 || name == "." || name == "..") {
        return false;
    }
    for (char character : name) {
        const auto code = static_cast<unsigned char>(character);
        // Printable ASCII without separators, together with the refusal of "." and ".." above,
        // keeps the name a single folder directly below scm.
        if (code < 0x20 || code > 0x7E || character == '/' || character == '\\') {
            return false;
        }
    }
    return true;
}

// Names that differ only in case share one folder, lock and socket. tolower is undefined for
// negative char values, hence the cast to unsigned char.
std::string FoldServiceName(std::string_view name)
{
    std::string folded(name);
    for (char& character : folded) {
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    }
    return folded;
}

std::filesystem::path ServiceStateFolder(std::string_view name)
{
    return MachineRoot() / "scm" / FoldServiceName(name);
}

std::filesystem::path ServiceStatusPath(std::string_view name)
{
    return ServiceStateFolder(name) / "status";
}

std::filesystem::path ServiceOutputPath(std::string_view name)
{
    return ServiceStateFolder(name) / "output.log";
}

std::filesystem::path ServiceLockPath(std::string_view name)
{
    return ServiceStateFolder(name) / "lock";
}

std::size_t MaxEndpointPathBytes() noexcept
{
    // One byte is kept for the terminating zero: sun_path has 108 bytes on Linux, so a path may
    // have 107.
    return sizeof(sockaddr_un::sun_path) - 1;
}

std::size_t MaxStateFolderNameBytes() noexcept
{
    return NAME_MAX;
}

// Uses the readable name when the whole path fits a socket address, and otherwise a digest of the
// folded name. Processes find each other by deriving the same path, so a change to the digest
// would part those built before it from those built after.
std::filesystem::path ServiceEndpointPath(std::string_view name)
{
    const std::filesystem::path folder = MachineRoot() / "run" / "scm";
    const std::string folded = FoldServiceName(name);
    std::filesystem::path path = folder / (folded + ".sock");
    if (path.native().size() <= MaxEndpointPathBytes()) {
        return path;
    }
    std::uint64_t digest = 1469598103934665603ull;  // FNV-1a
    for (const char character : folded) {
        digest ^= static_cast<unsigned char>(character);
        digest *= 1099511628211ull;
    }
    char shortName[32];
    // The result has 23 characters. A folded name has no capital letters, so this H keeps the
    // short form from meeting another service's readable socket name.
    std::snprintf(shortName, sizeof shortName, "H-%016llX.sock", static_cast<unsigned long long>(digest));
    // With a machine root too long for any socket, the name stays as it is (and cannot be used).
    return path.filename().native().size() <= std::strlen(shortName) ? path : folder / shortName;
}

namespace {

// Makes the machine root when it is missing, then each folder below it in turn.
thread_local std::string lastFolderProblem;

// Takes the folders parent first and stops at the first that fails. After AccessDenied a second
// check is handed this thread's lastFolderProblem to explain the refusal; the text stays until the
// next call or ForgetFolderProblem.
std::uint32_t PrepareFolders(std::initializer_list<std::filesystem::path> folders)
{
    ForgetFolderProblem();
    std::error_code error;
    std::filesystem::create_directories(MachineRoot(), error);
    for (const auto& folder : folders) {
        if (const auto status = Fs::PrepareOwnedFolder(folder); status != Error::Success) {
            if (status == Error::AccessDenied) {
                Fs::CheckTrustedPath(folder, Fs::TrustedKind::Folder, &lastFolderProblem);
            }
            return status;
        }
    }
    return Error::Success;
}

}  // namespace

std::uint32_t PrepareServiceStateFolder(std::string_view name)
{
    return PrepareFolders({MachineRoot() / "scm", ServiceStateFolder(name)});
}

std::uint32_t PrepareEndpointFolder()
{
    // Any name will do here, since both forms of the endpoint path lie in the same folder.
    return PrepareFolders({MachineRoot() / "run", ServiceEndpointPath("x").parent_path()});
}

std::string LastFolderProblem()
{
    return lastFolderProblem;
}

void ForgetFolderProblem()
{
    lastFolderProblem.clear();
}

std::string ProcessEndText(const ProcessEnd& end)
{
    switch (end.kind) {
    case ProcessEnd::Kind::Exited:
        return "exit status " + std::to_string(end.number);
    case ProcessEnd::Kind::Signaled:
        return "signal " + std::to_string(end.number);
    case ProcessEnd::Kind::Unknown:
        break;
    }
    return "an unknown end";
}

// Replaces the record in one step: the text goes to a temporary file beside the target and rename
// puts it in place, so a reader sees the old record or the whole new one. That rename is also the
// event PreviousProcess::WaitForRecordedEnd watches for.
std::uint32_t WriteServiceRecord(std::string_view name, const ServiceRecord& record)
{
    if (const auto error = PrepareServiceStateFolder(name); error != Error::Success) {
        SetLastError(error);
        return error;
    }
    const auto& status = record.status;
    std::ostringstream text;
    text << "state=" << static_cast<std::uint32_t>(status.currentState) << "\n"
         << "type=" << status.serviceType << "\n"
         << "controls=" << status.controlsAccepted << "\n"
         << "win32_exit_code=" << status.win32ExitCode << "\n"
         << "service_exit_code=" << status.serviceSpecificExitCode << "\n"
         << "checkpoint=" << status.checkPoint << "\n"
         << "wait_hint=" << status.waitHint << "\n"
         << "pid=" << record.processId << "\n"
         << "start_time=" << record.processStartTime << "\n";
    // Left out while the end is unknown. Like restart and failure below, it is not among the nine
    // lines the reader demands.
    if (record.end.kind != ProcessEnd::Kind::Unknown) {
        text << "end=" << (record.end.kind == ProcessEnd::Kind::Exited ? "exit " : "signal ") << record.end.number
             << "\n";
    }
    if (record.restart) {
        text << "restart=" << record.restart->supervisorId << ' ' << record.restart->supervisorStartTime << "\n";
    }
    if (record.failure) {
        const auto& failure = *record.failure;
        text << "failure=" << failure.number << ' '
             << (failure.action.type == FailureActionType::Restart ? "restart " : "none ") << failure.action.delayMs
             << (failure.whileStarting ? " starting" : " running") << "\n";
    }
    const std::string content = text.str();

    const auto target = ServiceStatusPath(name);
    auto temporary = target;
    // The pid keeps two processes that write the same service's record from sharing a temporary
    // file.
    temporary += ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return SetLastErrorFromErrno(errno);
    }
    // The umask may have taken bits from the mode given to open, so the mode is set again.
    bool ok = ::fchmod(fd, 0644) == 0;
    // ok stands last so that the write and the close still run after an earlier failure, and the
    // descriptor is not leaked.
    ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return Error::AccessDenied;
    }
    return Error::Success;
}

// Gives a whole record or nothing: one malformed line, a missing field, or a file of the wrong
// kind, owner or size rejects it all.
std::optional<ServiceRecord> ReadServiceRecord(std::string_view name)
{
    if (Fs::CheckOwnedFolder(MachineRoot() / "scm") != Error::Success ||
        Fs::CheckOwnedFolder(ServiceStateFolder(name)) != Error::Success) {
        return std::nullopt;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO. The checks use fstat on the open
    // descriptor, so they hold for the very file that is then read.
    FileDescriptor fd(::open(ServiceStatusPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || !Fs::IsOwnedAndClosed(info) ||
        info.st_size > 4096) {
        return std::nullopt;
    }
    std::string content(static_cast<std::size_t>(info.st_size), '\0');
    if (::read(fd.Get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        return std::nullopt;
    }
    std::istringstream file(content);
    ServiceRecord record;
    std::uint32_t state = 0;
    std::uint64_t pid = 0;
    int fields = 0;
    std::string line;
    while (std::getline(file, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            return std::nullopt;
        }
        const std::string_view key(line.data(), equals);
        const std::string_view value(line.data() + equals + 1, line.size() - equals - 1);
        auto& status = record.status;
        bool ok = true;
        if (key == "state") {
            ok = ParseNumber(value, state) && IsValidServiceState(state);
        } else if (key == "type") {
            ok = ParseNumber(value, status.serviceType);
        } else if (key == "controls") {
            ok = ParseNumber(value, status.controlsAccepted);
        } else if (key == "win32_exit_code") {
            ok = ParseNumber(value, status.win32ExitCode);
        } else if (key == "service_exit_code") {
            ok = ParseNumber(value, status.serviceSpecificExitCode);
        } else if (key == "checkpoint") {
            ok = ParseNumber(value, status.checkPoint);
        } else if (key == "wait_hint") {
            ok = ParseNumber(value, status.waitHint);
        } else if (key == "pid") {
            ok = ParseNumber(value, pid) && pid <= INT32_MAX;
        } else if (key == "start_time") {
            ok = ParseNumber(value, record.processStartTime);
        } else if (key == "end") {
            if (!ParseProcessEnd(value, record.end)) {
                return std::nullopt;
            }
            continue;
        } else if (key == "restart") {
            if (!ParsePendingRestart(value, record.restart)) {
                return std::nullopt;
            }
            continue;
        } else if (key == "failure") {
            if (!ParseRecordedFailure(value, record.failure)) {
                return std::nullopt;
            }
            continue;
        } else {
            continue;
        }
        if (!ok) {
            return std::nullopt;
        }
        ++fields;
    }
    // The nine are state to start_time. A record cut off before start_time stops at 8 and is
    // refused; unknown keys and the three optional ones were not counted.
    if (fields != 9) {
        return std::nullopt;
    }
    record.status.currentState = static_cast<ServiceState>(state);
    record.processId = static_cast<pid_t>(pid);
    return record;
}

// Gives the start time in clock ticks since boot, or 0 when there is no such process or it has
// ended and waits to be collected (state Z).
std::uint64_t ProcessStartTime(pid_t processId)
{
    char state = 0;
    std::uint64_t startTime = 0;
    std::ifstream file("/proc/" + std::to_string(processId) + "/stat");
    std::string text;
    if (processId <= 0 || !std::getline(file, text)) {
        return 0;
    }
    // The command name in parentheses may hold blanks: the fields follow its last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 1));
    fields >> state;
    std::string skipped;
    // The state was field 3, so this skips the 18 fields from 4 to 21 and leaves the start time,
    // field 22, next.
    for (int field = 4; field < 22 && fields >> skipped; ++field) {
    }
    if (!(fields >> startTime) || state == 'Z' || state == 'X') {
        return 0;
    }
    return startTime;
}

// Comparing start times tells the recorded process from a later one with the same pid. A recorded
// start time of 0 never counts as alive.
bool IsProcessAlive(pid_t processId, std::uint64_t startTime)
{
    const std::uint64_t actual = ProcessStartTime(processId);
    return actual != 0 && actual == startTime;
}

ServiceRecord CurrentServiceRecord(std::string_view name)
{
    auto record = ReadServiceRecord(name);
    if (!record) {
        return ServiceRecord{};
    }
    // The record claims an active service but its process has gone without reporting Stopped. The
    // caller gets a fresh record with ProcessAborted as exit code; the old pid, end and failure
    // are not passed on, and the file stays as it is.
    if (record->status.currentState != ServiceState::Stopped &&
        !IsProcessAlive(record->processId, record->processStartTime)) {
        ServiceRecord gone;
        gone.status.win32ExitCode = Error::ProcessAborted;
        return gone;
    }
    // A restart is pending only while the supervisor that recorded it lives.
    if (record->restart && !IsProcessAlive(record->restart->supervisorId, record->restart->supervisorStartTime)) {
        record->restart.reset();
    }
    return *record;
}

// Waits without a deadline. The lock lasts as long as the returned descriptor stays open. flock
// ties it to each separate open, so a second call in the same process waits for the first as well:
// do not call this with the service's lock already held.
FileDescriptor LockService(std::string_view name, std::uint32_t& error)
{
    if (error = PrepareServiceStateFolder(name); error != Error::Success) {
        return {};
    }
    // The lock is the manager's alone: a file that someone else could open is not waited on.
    FileDescriptor lock(::open(ServiceLockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat lockStatus{};
    if (!lock.Valid() || ::fstat(lock.Get(), &lockStatus) != 0 || !S_ISREG(lockStatus.st_mode) ||
        !Fs::IsOwnedAndClosed(lockStatus) || ::fchmod(lock.Get(), 0600) != 0) {
        error = Error::AccessDenied;
        return {};
    }
    while (::flock(lock.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = Error::AccessDenied;
            return {};
        }
    }
    return lock;
}

}  // namespace Morvane::Platform::Scm
