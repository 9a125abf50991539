#pragma once

// A handle to one running process, the stand-in for a Windows process handle.
//
//   auto process = ProcessHandle::Open(pid);          // nothing, with the last error set, on failure
//   if (process) {
//       std::optional<std::wstring> image = process->ImagePath();   // L"Z:\\usr\\bin\\python3"
//       process->Suspend();
//       process->Resume();
//   }
//
// The handle pins the process it opened: it holds a pidfd and the /proc folder of that process,
// and checks the process's start time, so once the process is gone a new process that gets the
// same pid is never read or signalled through it. Failing calls set the calling thread's last
// error (Win32 numbering): 87 only when the process is not there, never for want of
// descriptors or memory.
//
//   if (!process && !NoSuchProcess(GetLastError())) ...   // it may run: it could not be opened

#include "platform/errors/Win32Error.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/process/ProcessTimes.h"
#include "platform/process/UserIdentity.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform {

// A file as the kernel tells files apart: the device it lies on and its inode. Two paths name the
// same file when they have the same identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Whether a failed open (its last error) found no process there, rather than failing to open
// one that may be there: InvalidParameter (87), as OpenProcess gives it.
constexpr bool NoSuchProcess(std::uint32_t openError) noexcept
{
    return openError == Error::InvalidParameter;
}

class ProcessHandle {
public:
    // Opens the process with the pid. A pid that names no process gives InvalidParameter (87),
    // as OpenProcess does; any other failure its own error: TooManyOpenFiles (4) when no
    // descriptor is free (it takes three at once, two of them kept), NotEnoughMemory (8), ...
    static std::optional<ProcessHandle> Open(std::uint32_t pid);

    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle();

    std::uint32_t Id() const noexcept { return pid_; }
    // When the process started, in clock ticks after boot (field 22 of /proc/<pid>/stat).
    std::uint64_t StartTicks() const noexcept { return startTicks_; }

    // False once the process has ended (also while its parent has not yet collected it).
    bool IsRunning() const;
    // True once it has ended, or once each of its threads has begun to exit (the kernel's
    // PF_EXITING): its exit is under way, it runs no more code of its own, and its image may be
    // gone already, although IsRunning is true until the exit is complete. False also when the
    // threads cannot be read (last error set; 4 when no descriptor is free).
    bool IsEnding() const;
    // Waits until the process has ended or the timeout has passed; true when it has ended.
    bool WaitForExit(std::chrono::milliseconds timeout) const;

    // Every question of the image below is asked of /proc/<pid>/exe, or, once the process's main
    // thread has ended while others run (the kernel then shows no image there), of the same link
    // of one of its running threads (/proc/<pid>/task/<tid>/exe): it runs that image.

    // The executable as a Windows-form path through the drive table, and as a native path: the
    // path in the process's own view (its mount namespace, its root). For an image whose file was
    // deleted while the process runs, the path it had (see ImageDeleted).
    std::optional<std::wstring> ImagePath() const;
    std::optional<std::filesystem::path> NativeImagePath() const;
    // The file the process runs now. An exec changes it, and nothing else the handle shows (the
    // pid and the start time stay): a status given to a process for its program holds only while
    // this is the identity it was given for. Nothing, with the last error set, when the process
    // has gone (87) or its image cannot be looked at.
    std::optional<FileIdentity> RunningImage() const;
    // The one test of whether a path names the process's program: the file at the path, as the
    // caller sees it (in the caller's mount namespace), is the process's running image, the same
    // device and inode. Ask it each time a decision goes by the path: a process's image path is a
    // path in its own view, which another mount (a bind mount in a namespace of its own, a root
    // of its own) may put over another file, and the file at the path may be replaced at any time.
    // False when nothing is at the path (or it cannot be looked at); nothing, with the last error
    // set, when the process has gone (87) or its image cannot be looked at.
    std::optional<bool> ImageIsNativeFileAt(const std::filesystem::path& nativePath) const;
    // The same for a Windows-form path, mapped to a native one through the drive table (false
    // when it is on no drive).
    std::optional<bool> ImageIsFileAt(std::wstring_view windowsPath) const;
    // Whether the image's file is gone from its own path (ImageIsFileAt that path is false):
    // deleted (the kernel marks the running image " (deleted)"), replaced by another file, another
    // file mounted over the path in the process's view, or a program run from memory (memfd),
    // which never had a file. The path then names nothing, or another file.
    std::optional<bool> ImageDeleted() const;
    // The process's own running image, open for reading: the file it was started from, whatever
    // lies at its path now (the kernel keeps a deleted image readable while it runs). Not valid,
    // with the last error set, when the process has gone (87) or its image may not be read (5).
    FileDescriptor OpenImage() const;
    // The arguments joined into one Windows command line (quoted as the C runtime parses them).
    std::optional<std::wstring> CommandLine() const;
    std::optional<std::vector<std::wstring>> Arguments() const;
    std::optional<std::uint32_t> ParentId() const;
    // The user the process runs as (effective ids and supplementary groups): its access token.
    std::optional<UserIdentity> Owner() const;
    // Creation, kernel and user times. After the process has gone the last times read stand as
    // its final times.
    std::optional<ProcessTimes> Times();
    // The ids of the process's threads.
    std::optional<std::vector<std::uint32_t>> ThreadIds() const;
    // Whether the image is a 32-bit program on this 64-bit system (the WOW64 question).
    std::optional<bool> Is32BitOn64Bit() const;

    // Stand-in: Windows suspends and resumes a process's threads, and its user cannot undo that.
    // Here Suspend holds the process in the kernel's freezer (ProcessFreezer.h), which its user
    // cannot lift either; where no freezer can be used, it stops it by SIGSTOP, which any process
    // of its user can continue. A suspended Windows thread runs no more code once the call
    // returns; both only ask, so Suspend waits (up to kSuspendWait) until the process is frozen,
    // stopped or has ended. Resume continues it (SIGCONT) and lets it out of the freezer, back to
    // its own cgroup; Terminate kills it (SIGKILL) and lets it out of the freezer, where it could
    // not die. False (last error set) when it has gone.
    static constexpr std::chrono::milliseconds kSuspendWait{1000};
    bool Suspend();
    bool Resume();
    bool Terminate();
    // Whether it is in a frozen cgroup (this service's hold or any other) and has not ended.
    bool IsFrozen() const;

private:
    ProcessHandle(std::uint32_t pid, int pidFd, int procFd, std::uint64_t startTicks) noexcept;
    void Close() noexcept;
    bool Signal(int signal);
    // The link /proc/<pid>/exe without the kernel's " (deleted)" mark.
    std::optional<std::string> ReadImageLink() const;
    // ask("exe"), or, when that link is gone because the main thread has ended, ask of each running
    // thread's link ("task/<tid>/exe") until one answers. `ask` gives an optional, errno set
    // without an answer; so does this.
    template <class Ask>
    auto AskImage(Ask ask) const -> decltype(ask(""));

    std::uint32_t pid_ = 0;
    int pidFd_ = -1;
    int procFd_ = -1;
    std::uint64_t startTicks_ = 0;
    std::optional<ProcessTimes> lastTimes_;
};

}  // namespace Morvane::Platform
