/*
 * Binds a process to two descriptors, a pidfd that carries signals and reports its end, and its
 * /proc folder, through which its state, arguments, threads and image are read. Open checks that
 * both belong to the same process before it hands out a handle; moving a handle passes the
 * descriptors on. The image questions go through AskImage, which turns to other threads once the
 * main one has ended. Helpers leave their reason in errno and FailOpen turns it into the last
 * error, so errno has to survive until then. The freezer calls take a bare pid, so Suspend, Resume
 * and IsFrozen pair them with a pidfd check that proves the pid is still the process's own.
 */
#include "platform/process/ProcessHandle.h"

#include "platform/process/CommandLine.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/process/ProcFiles.h"
#include "platform/process/ProcessFreezer.h"
#include "platform/text/TextConversion.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

namespace Morvane::Platform {

namespace {

// Gives a descriptor, or -1 with errno set. The kernel makes a pidfd close-on-exec by itself, so
// no flag asks for it.
int PidFdOpen(std::uint32_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}

// The null siginfo makes the kernel fill in what kill() would. Signal 0 delivers nothing and just
// checks that the process can be reached, which Open and Suspend use.
int PidFdSendSignal(int pidFd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0u));
}

// A pid that names no process (any more) is reported as OpenProcess reports it (EINVAL: the pid
// of a thread, not of a process); any other failure (no descriptor free, no memory) as itself.
void FailOpen(int errnoValue)
{
    if (ProcFiles::ProcessGone(errnoValue) || errnoValue == EINVAL) {
        SetLastError(Error::InvalidParameter);
    } else {
        SetLastErrorFromErrno(errnoValue);
    }
}

// Takes the text only when all of it is one number: "12" gives 12, while "", "12a" and a number
// too large for the type fail. After "12a" the value has already been set to 12, so callers must
// go by the result.
template <class Number>
bool ParseNumber(std::string_view text, Number& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The numbers of a status line such as "Uid:\t0\t0\t0\t0".
std::vector<std::uint32_t> Numbers(std::string_view text)
{
    std::vector<std::uint32_t> numbers;
    std::size_t position = 0;
    while (position < text.size()) {
        while (position < text.size() && (text[position] == ' ' || text[position] == '\t')) ++position;
        const std::size_t start = position;
        while (position < text.size() && text[position] != ' ' && text[position] != '\t') ++position;
        std::uint32_t value = 0;
        // Blanks at the end leave an empty piece here, which is skipped. A piece that is no number
        // is dropped too, so the ones after it move up one index.
        if (position > start && ParseNumber(text.substr(start, position - start), value)) {
            numbers.push_back(value);
        }
    }
    return numbers;
}

std::optional<std::string> ReadLink(int folderFd, const char* name)
{
    std::string target(256, '\0');
    for (;;) {
        // readlinkat adds no null and cuts a long target without an error, so a result that fills
        // the buffer may be incomplete. A target of 256 bytes fills the first buffer and is read
        // again with 512.
        const ssize_t length = ::readlinkat(folderFd, name, target.data(), target.size());
        if (length < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

}  // namespace

std::optional<ProcessHandle> ProcessHandle::Open(std::uint32_t pid)
{
    // Above INT_MAX the cast to pid_t would turn negative: 2147483648 is no pid but would become
    // one below zero.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
        SetLastError(Error::InvalidParameter);
        return std::nullopt;
    }
    const int pidFd = PidFdOpen(pid);
    if (pidFd < 0) {
        FailOpen(errno);
        return std::nullopt;
    }
    char folder[32];
    std::snprintf(folder, sizeof folder, "/proc/%u", pid);
    const int procFd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) {
        // Kept before the close, which may overwrite errno.
        const int error = errno;
        ::close(pidFd);
        FailOpen(error);
        return std::nullopt;
    }
    // From here the handle owns both descriptors, so the early returns below close them. The start
    // time stays 0 until stat has been parsed.
    ProcessHandle handle(pid, pidFd, procFd, 0);
    const auto stat = ProcFiles::Read(procFd, "stat");
    if (!stat) {
        FailOpen(errno);
        return std::nullopt;
    }
    // EPERM passes the check below: the kernel refuses permission only for a process it has found,
    // so the pid is still taken.
    const auto fields = ProcFiles::ParseStat(*stat);
    // The /proc folder was opened after the pidfd: while the pidfd's process still holds the pid
    // (running or not yet collected), the folder is that process's and not a newcomer's.
    if (!fields || (PidFdSendSignal(pidFd, 0) != 0 && errno != EPERM)) {
        FailOpen(ESRCH);
        return std::nullopt;
    }
    handle.startTicks_ = fields->startTicks;
    return handle;
}

ProcessHandle::ProcessHandle(std::uint32_t pid, int pidFd, int procFd, std::uint64_t startTicks) noexcept
    : pid_(pid), pidFd_(pidFd), procFd_(procFd), startTicks_(startTicks)
{
}

// The source is left with -1 in both descriptors, so its destructor closes nothing that now
// belongs to this handle.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_),
      pidFd_(std::exchange(other.pidFd_, -1)),
      procFd_(std::exchange(other.procFd_, -1)),
      startTicks_(other.startTicks_),
      lastTimes_(other.lastTimes_)
{
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept
{
    // Without this test a move onto itself would close the descriptors and then keep -1 in their
    // place.
    if (this != &other) {
        Close();
        pid_ = other.pid_;
        pidFd_ = std::exchange(other.pidFd_, -1);
        procFd_ = std::exchange(other.procFd_, -1);
        startTicks_ = other.startTicks_;
        lastTimes_ = other.lastTimes_;
    }
    return *this;
}

ProcessHandle::~ProcessHandle()
{
    Close();
}

void ProcessHandle::Close() noexcept
{
    if (pidFd_ >= 0) ::close(pidFd_);
    if (procFd_ >= 0) ::close(procFd_);
    pidFd_ = procFd_ = -1;
}

bool ProcessHandle::IsRunning() const
{
    // A timeout of zero makes one poll without waiting. A poll that fails also counts as running,
    // since WaitForExit is true only for a reported end.
    return !WaitForExit(std::chrono::milliseconds(0));
}

// One thread that is not exiting is enough for false, so the loop stops at the first. The start is
// the pidfd's answer, as an ended process needs no look at its threads.
bool ProcessHandle::IsEnding() const
{
    if (!IsRunning()) {
        return true;
    }
    const auto threads = ThreadIds();
    if (!threads) {
        return false;
    }
    for (const std::uint32_t thread : *threads) {
        const std::string name = "task/" + std::to_string(thread) + "/stat";
        const auto stat = ProcFiles::Read(procFd_, name.c_str());
        if (!stat) {
            if (ProcFiles::ProcessGone(errno)) {
                continue;  // the thread has gone meanwhile
            }
            FailOpen(errno);
            return false;
        }
        const auto fields = ProcFiles::ParseStat(*stat);
        if (!fields || !fields->Exiting()) {
            return false;
        }
    }
    // Also reached when the listed threads had all gone before their stat could be read.
    return true;
}

bool ProcessHandle::WaitForExit(std::chrono::milliseconds timeout) const
{
    // The pidfd becomes readable when the process ends.
    pollfd entry{pidFd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout means no limit. With zero, the time left is zero or already below it,
        // and the lower bound keeps that from reaching poll as a negative number, which would wait
        // for ever.
        const int wait = timeout.count() < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left.count(), INT_MAX)));
        const int ready = ::poll(&entry, 1, wait);
        // Only an interrupted poll goes round again, with the time left worked out anew from the
        // deadline, so signals do not lengthen the wait.
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

template <class Ask>
auto ProcessHandle::AskImage(Ask ask) const -> decltype(ask(""))
{
    auto answer = ask("exe");
    // Only ENOENT leads on to the threads. Another failure, such as a refused permission, is
    // returned at once with its errno, so `ask` must not let anything overwrite errno after its
    // failing call.
    if (answer || errno != ENOENT) {
        return answer;
    }
    // The main thread has ended (or the whole process has): a running thread still shows the
    // image the process runs.
    const auto threads = ThreadIds();
    if (!threads) {
        return answer;  // errno says why its threads could not be listed (no descriptor free, ...)
    }
    for (const std::uint32_t thread : *threads) {
        // The main thread's id is the pid, and its link is the one that has just failed.
        if (thread == pid_) {
            continue;
        }
        const std::string name = "task/" + std::to_string(thread) + "/exe";
        if (auto throughThread = ask(name.c_str())) {
            return throughThread;
        }
    }
    // The threads tried may have left errno values of their own; the caller gets the reason that
    // began the search.
    errno = ENOENT;
    return answer;
}

std::optional<std::string> ProcessHandle::ReadImageLink() const
{
    auto target = AskImage([this](const char* name) { return ReadLink(procFd_, name); });
    if (!target) {
        FailOpen(errno);
        return std::nullopt;
    }
    // The kernel marks an image whose file was deleted; keep a name that really ends so.
    constexpr std::string_view deleted = " (deleted)";
    // "/usr/bin/tool (deleted)" loses its last 10 characters unless the running image is the file
    // at exactly that name. If that cannot be found out, the mark is taken off. The size test
    // keeps a link that is nothing but the mark from becoming an empty path.
    if (target->size() > deleted.size() && target->ends_with(deleted) &&
        !ImageIsNativeFileAt(std::filesystem::path(*target)).value_or(false)) {
        target->resize(target->size() - deleted.size());
    }
    return target;
}

std::optional<FileIdentity> ProcessHandle::RunningImage() const
{
    // The link followed is the running image itself, whatever its path shows.
    const auto image = AskImage([this](const char* name) -> std::optional<struct stat> {
        struct stat status {};
        // Looks at the file without opening it, so this takes no descriptor, unlike OpenImage.
        if (::fstatat(procFd_, name, &status, 0) != 0) {
            return std::nullopt;
        }
        return status;
    });
    if (!image) {
        FailOpen(errno);
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(image->st_dev), static_cast<std::uint64_t>(image->st_ino)};
}

std::optional<bool> ProcessHandle::ImageIsNativeFileAt(const std::filesystem::path& nativePath) const
{
    const auto image = RunningImage();
    if (!image) {
        return std::nullopt;
    }
    struct stat named {};
    // stat follows symbolic links, so a path that is a link to the program matches as well.
    return ::stat(nativePath.c_str(), &named) == 0 &&
           *image == FileIdentity{static_cast<std::uint64_t>(named.st_dev), static_cast<std::uint64_t>(named.st_ino)};
}

std::optional<bool> ProcessHandle::ImageIsFileAt(std::wstring_view windowsPath) const
{
    const auto native = Fs::ToNativePath(windowsPath);
    if (!native) {
        // The path can't match, but the process is still asked for its image, so that one that has
        // gone gives nothing with an error rather than a plain false.
        if (!RunningImage()) {
            return std::nullopt;
        }
        return false;
    }
    return ImageIsNativeFileAt(*native);
}

std::optional<std::filesystem::path> ProcessHandle::NativeImagePath() const
{
    auto link = ReadImageLink();
    if (!link) {
        return std::nullopt;
    }
    return std::filesystem::path(std::move(*link));
}

std::optional<bool> ProcessHandle::ImageDeleted() const
{
    const auto link = ReadImageLink();
    if (!link) {
        return std::nullopt;
    }
    // The link comes without its mark, so the file's identity decides and not the text: if an
    // update has put a new file at "/usr/bin/tool", its inode differs from the running image's and
    // the answer is true.
    const auto atPath = ImageIsNativeFileAt(std::filesystem::path(*link));
    if (!atPath) {
        return std::nullopt;
    }
    return !*atPath;
}

FileDescriptor ProcessHandle::OpenImage() const
{
    // The descriptor is a bare int until it is handed to FileDescriptor below, so no return may
    // come between the two on success.
    const auto fd = AskImage([this](const char* name) -> std::optional<int> {
        const int opened = ::openat(procFd_, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        return opened >= 0 ? std::optional(opened) : std::nullopt;
    });
    if (!fd) {
        FailOpen(errno);
        return FileDescriptor();
    }
    return FileDescriptor(*fd);
}

std::optional<std::wstring> ProcessHandle::ImagePath() const
{
    const auto native = NativeImagePath();
    if (!native) {
        return std::nullopt;
    }
    auto windowsPath = Fs::ToWindowsPath(*native);
    if (!windowsPath) {
        // The process was there and its path was read, but that path has no Windows form, so the
        // error must not be the one for a missing process.
        SetLastError(Error::InvalidData);
    }
    return windowsPath;
}

std::optional<std::vector<std::wstring>> ProcessHandle::Arguments() const
{
    const auto content = ProcFiles::Read(procFd_, "cmdline");
    if (!content) {
        FailOpen(errno);
        return std::nullopt;
    }
    std::vector<std::wstring> arguments;
    std::size_t start = 0;
    while (start < content->size()) {
        // Each argument ends in a null. "ls\0-l\0" is 6 bytes: the first ends at 2, the second
        // runs from 3 to 5, and start becomes 6, which ends the loop. Two nulls in a row give an
        // empty argument, which is kept, and empty content gives an empty list, not a failure.
        std::size_t end = content->find('\0', start);
        if (end == std::string::npos) end = content->size();
        arguments.push_back(Text::Utf8ToWide(std::string_view(*content).substr(start, end - start)));
        start = end + 1;
    }
    return arguments;
}

std::optional<std::wstring> ProcessHandle::CommandLine() const
{
    const auto arguments = Arguments();
    if (!arguments) {
        return std::nullopt;
    }
    return JoinCommandLine(*arguments);
}

std::optional<std::uint32_t> ProcessHandle::ParentId() const
{
    // Read anew at each call, because a process whose parent ends is given another one.
    const auto stat = ProcFiles::Read(procFd_, "stat");
    if (!stat) {
        FailOpen(errno);
        return std::nullopt;
    }
    const auto fields = ProcFiles::ParseStat(*stat);
    if (!fields) {
        SetLastError(Error::InvalidData);
        return std::nullopt;
    }
    return fields->parentPid;
}

std::optional<UserIdentity> ProcessHandle::Owner() const
{
    const auto status = ProcFiles::Read(procFd_, "status");
    if (!status) {
        FailOpen(errno);
        return std::nullopt;
    }
    const auto uids = ProcFiles::StatusField(*status, "Uid");
    const auto gids = ProcFiles::StatusField(*status, "Gid");
    const auto groups = ProcFiles::StatusField(*status, "Groups");
    const auto uidNumbers = uids ? Numbers(*uids) : std::vector<std::uint32_t>{};
    const auto gidNumbers = gids ? Numbers(*gids) : std::vector<std::uint32_t>{};
    // Two numbers are needed because the effective id, at index 1, is the one used. A missing
    // Groups line is no failure and leaves the groups unset.
    if (uidNumbers.size() < 2 || gidNumbers.size() < 2) {
        SetLastError(Error::InvalidData);
        return std::nullopt;
    }
    UserIdentity identity;
    // A set-uid root program started by user 1000 shows "1000 0 0 0" and so gives 0, the user
    // whose rights it has.
    identity.uid = uidNumbers[1];  // real, effective, saved, file system
    identity.gid = gidNumbers[1];
    if (groups) {
        identity.groups = Numbers(*groups);
    }
    return identity;
}

std::optional<ProcessTimes> ProcessHandle::Times()
{
    const auto stat = ProcFiles::Read(procFd_, "stat");
    const auto fields = stat ? ProcFiles::ParseStat(*stat) : std::nullopt;
    // Another start time means that the stat is not that of the process opened, so its figures
    // must not be mixed in.
    if (!fields || fields->startTicks != startTicks_) {
        if (lastTimes_) {
            return lastTimes_;  // gone: its times no longer change
        }
        // A stat that was read but did not fit counts as a process that has gone; otherwise errno
        // still holds the reason the read failed.
        FailOpen(stat ? ESRCH : errno);
        return std::nullopt;
    }
    ProcessTimes times;
    times.creation = ProcFiles::BootFileTime().value_or(0) + ProcFiles::TicksTo100ns(fields->startTicks);
    times.kernel = ProcFiles::TicksTo100ns(fields->kernelTicks);
    times.user = ProcFiles::TicksTo100ns(fields->userTicks);
    // Only a successful call fills this, so a caller that wants times after the end must have
    // asked at least once before, and processor time used since that call is not in them.
    lastTimes_ = times;
    return times;
}

std::optional<std::vector<std::uint32_t>> ProcessHandle::ThreadIds() const
{
    const int taskFd = ::openat(procFd_, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = taskFd >= 0 ? ::fdopendir(taskFd) : nullptr;
    if (folder == nullptr) {
        const int error = errno;
        // On success fdopendir takes the descriptor over and closedir closes it; after a failure
        // it is still ours to close. errno is saved first for the same reason as in Open.
        if (taskFd >= 0) ::close(taskFd);
        FailOpen(error);
        return std::nullopt;
    }
    std::vector<std::uint32_t> ids;
    while (const dirent* entry = ::readdir(folder)) {
        std::uint32_t id = 0;
        // Leaves out "." and "..", which are no numbers.
        if (ParseNumber(std::string_view(entry->d_name), id)) {
            ids.push_back(id);
        }
    }
    ::closedir(folder);
    return ids;
}

std::optional<bool> ProcessHandle::Is32BitOn64Bit() const
{
    const FileDescriptor image = OpenImage();
    if (!image.Valid()) {
        return std::nullopt;
    }
    // The first four bytes are the ELF mark and the fifth is the class, 1 for 32-bit and 2 for
    // 64-bit. A shorter file or another mark gives BadExeFormat.
    unsigned char ident[5] = {};
    const ssize_t count = ::pread(image.Get(), ident, sizeof ident, 0);
    if (count != static_cast<ssize_t>(sizeof ident) || ident[0] != 0x7F || ident[1] != 'E' || ident[2] != 'L' ||
        ident[3] != 'F') {
        SetLastError(Error::BadExeFormat);
        return std::nullopt;
    }
    constexpr unsigned char Elf32 = 1;
    // The pointer size is that of this program, so a 32-bit build answers false for any ELF image.
    return ident[4] == Elf32 && sizeof(void*) == 8;
}

// An ended process that its parent has not collected still accepts signals, so true does not prove
// that it runs.
bool ProcessHandle::Signal(int signal)
{
    if (PidFdSendSignal(pidFd_, signal) != 0) {
        FailOpen(errno);
        return false;
    }
    return true;
}

bool ProcessHandle::Suspend()
{
    // The pid moved is the process's own while its pidfd reaches it, before the hold and after.
    if (PidFdSendSignal(pidFd_, 0) == 0 && Freezer::Hold(pid_)) {
        // The process still holds its pid after the hold (its pidfd reaches it): the pid moved was
        // its own. Else it has ended, and whatever holds its pid now is let go at once.
        if (PidFdSendSignal(pidFd_, 0) == 0) {
            return true;
        }
        Freezer::Release(pid_);
        SetLastError(Error::InvalidParameter);
        return false;
    }
    if (!Signal(SIGSTOP)) {
        return false;
    }
    // The kernel carries out SIGSTOP some time after the call returns, so the state is watched
    // until it shows the stop.
    const auto deadline = std::chrono::steady_clock::now() + kSuspendWait;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto stat = ProcFiles::Read(procFd_, "stat");
        const auto fields = stat ? ProcFiles::ParseStat(*stat) : std::nullopt;
        // 'T' is a stop by a signal, 't' one by a tracer. The wait for the exit is also the loop's
        // pause of 1 ms between two reads.
        if (!fields || fields->state == 'T' || fields->state == 't' || WaitForExit(std::chrono::milliseconds(1))) {
            break;  // stopped, or gone
        }
    }
    // Also reached when the time ran out: true says that the signal was sent, not that the stop
    // was seen.
    return true;
}

bool ProcessHandle::Resume()
{
    // Suspend does not note which way it held the process, so both are undone: SIGCONT ends a
    // stop, and the release below ends a freeze.
    if (!Signal(SIGCONT)) {
        return false;
    }
    // Asked after the signal reached the process: its pid is still its own.
    if (Freezer::IsHeld(pid_)) {
        Freezer::Release(pid_);
    }
    return true;
}

bool ProcessHandle::Terminate()
{
    // Asked before the kill, because a process that has died and been collected is in no group any
    // more, and the cleanup below would be left out.
    const bool held = Freezer::IsHeld(pid_);
    if (!Signal(SIGKILL)) {
        return false;
    }
    // A process frozen by v1's freezer takes its SIGKILL only once thawed. One already on its way
    // out cannot be moved: once it has gone, the group it left goes if empty.
    if (held && !Freezer::Release(pid_)) {
        // Its parent collects it in a moment, and the group it leaves goes then.
        const auto deadline = std::chrono::steady_clock::now() + kSuspendWait;
        // Tried every millisecond until the group has gone or kSuspendWait has passed. The result
        // stays true either way, since the kill was already sent.
        while (!Freezer::RemoveEmptyGroups() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

bool ProcessHandle::IsFrozen() const
{
    // The freezer is asked first: if the process still runs afterwards, the pid was its own during
    // that question. In the other order it could end in between, and the answer could be about a
    // newcomer with its pid.
    return Freezer::IsFrozen(pid_) && IsRunning();
}

}  // namespace Morvane::Platform
