/*
 * Derives a dump's path from the running program's path and puts the crash's core there in stages.
 * The wanted name is checked first, then the core goes into a temporary file in the same folder,
 * is flushed to disk, and takes the name last. Failures travel back as false with errno and the
 * failing step, so errno has to survive the cleanup calls in between.
 */
#include "platform/crash/CrashDumpWriter.h"

#include "platform/crash/CoreDumpWriter.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Platform::Crash {

namespace {

// Whether the name may take a new dump: free, or (with Replace) anything but a folder.
bool NameAvailable(const char* path, ExistingDump existing) noexcept
{
    struct stat status{};
    // Looks at the name itself and not at a link's target, so under Keep even a dangling link
    // counts as taken.
    if (::fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    // errno doubles as the result: 0 means the name may be used, otherwise the caller finds the
    // reason already set.
    errno = existing == ExistingDump::Keep ? EEXIST : S_ISDIR(status.st_mode) ? EISDIR : 0;
    return errno == 0;
}

bool Fail(DumpStep step, DumpStep& failed) noexcept
{
    failed = step;
    return false;
}

}  // namespace

bool ReadExecutablePath(SignalSafeTextBase& path) noexcept
{
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0) {
        return false;
    }
    // readlink() cuts a long path silently and adds no NUL, so a completely filled buffer is taken
    // as a cut one.
    if (static_cast<std::size_t>(length) >= sizeof buffer) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::string_view text(buffer, static_cast<std::size_t>(length));
    // A program file replaced while it runs reads as "<path> (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    if (text.size() > deleted.size() && text.substr(text.size() - deleted.size()) == deleted) {
        text.remove_suffix(deleted.size());
    }
    path.Clear();
    path.Append(text);
    if (path.Truncated()) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

void MakeDumpPath(std::string_view executablePath, SignalSafeTextBase& dumpPath, DumpName form) noexcept
{
    if (form == DumpName::AppendExtension) {
        dumpPath.Clear();
        dumpPath.Append(executablePath).Append(".dmp");
        return;
    }
    const std::size_t slash = executablePath.rfind('/');
    const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view name = executablePath.substr(nameStart);
    const std::size_t dot = name.rfind('.');
    // "/opt/v1.2/tool.bin" gives nameStart 10 and dot 4, so "/opt/v1.2/tool.dmp"; the folder's dot
    // is never considered. A leading dot starts no extension: ".tool" becomes ".tool.dmp".
    if (dot != std::string_view::npos && dot > 0) {
        name = name.substr(0, dot);
    }
    dumpPath.Clear();
    dumpPath.Append(executablePath.substr(0, nameStart)).Append(name).Append(".dmp");
}

bool WriteDumpFile(const char* path, const CrashContext& context, ExistingDump existing, DumpStep& failed,
                   DumpMemory memory) noexcept
{
    if (!NameAvailable(path, existing)) {
        return Fail(DumpStep::Create, failed);
    }
    SignalSafeText<4200> temporary;
    temporary.Append(path).Append('.').AppendSigned(::getpid()).Append(".tmp");
    if (temporary.Truncated()) {
        errno = ENAMETOOLONG;
        return Fail(DumpStep::Create, failed);
    }
    // A file of that name is a leftover of an earlier process with this id.
    ::unlink(temporary.CString());
    const int fd = ::open(temporary.CString(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return Fail(DumpStep::Create, failed);
    }
    // The flush comes before the file takes its name, so an error in storing the data still counts
    // as a failed write.
    const bool written = WriteCoreDump(fd, context, memory) && ::fsync(fd) == 0;
    // Kept because close() and unlink() below may change errno.
    int error = errno;
    ::close(fd);
    DumpStep step = DumpStep::Write;
    if (written) {
        // link() takes the name only while it is free; rename() replaces what has it.
        const int placed = existing == ExistingDump::Keep ? ::link(temporary.CString(), path)
                                                           : ::rename(temporary.CString(), path);
        if (placed == 0) {
            // link() leaves the file under both names, while rename() has already removed the
            // temporary one.
            if (existing == ExistingDump::Keep) {
                ::unlink(temporary.CString());
            }
            return true;
        }
        error = errno;
        // Under Keep this is also the way out when something took the name after the first check:
        // link() then fails with EEXIST.
        step = DumpStep::Create;
    }
    ::unlink(temporary.CString());
    errno = error;
    return Fail(step, failed);
}

}  // namespace Morvane::Platform::Crash
