/*
 * Moves a file by a rename that refuses a taken name, and turns to copying when the kernel answers
 * EXDEV. The copy grows under a temporary name, so the destination name appears with complete
 * content, and the source is unlinked last so that earlier failures leave it in place.
 */
#include "platform/fs/MoveFile.h"

#include "platform/errors/Win32Error.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/fs/SyncFolder.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Morvane::Platform::Fs {

namespace {

// ERROR_NOT_SAME_DEVICE, for what cannot be copied to another file system.
constexpr std::uint32_t NotSameDevice = 17;

std::uint32_t Fail(int error)
{
    return SetLastErrorFromErrno(error);
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    // write may take less than asked: if 600 of 1000 bytes go out, the next round sends the other
    // 400.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool CopyContent(int from, int to)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!WriteAll(to, buffer.data(), static_cast<std::size_t>(got))) {
            return false;
        }
    }
}

std::uint32_t CopyAcross(const std::filesystem::path& from, const std::filesystem::path& to)
{
    // O_NOFOLLOW makes a symbolic link as the source fail here instead of having its target
    // copied.
    FileDescriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.Valid()) {
        return Fail(errno);
    }
    struct stat status {};
    if (::fstat(source.Get(), &status) != 0) {
        return Fail(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        SetLastError(NotSameDevice);
        return NotSameDevice;
    }
    const std::filesystem::path folder = to.parent_path();
    // For /q/a.exe the pattern is /q/.a.exe.XXXXXX, and mkostemp fills in the last six characters
    // in place. Staying in the destination's folder matters because link() cannot cross file
    // systems.
    std::string pattern = (folder / ("." + to.filename().string() + ".XXXXXX")).string();
    FileDescriptor copy(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!copy.Valid()) {
        return Fail(errno);
    }
    const std::filesystem::path temporary(pattern);
    // The error is passed in because unlink may overwrite errno.
    const auto failWith = [&](int error) {
        ::unlink(temporary.c_str());
        return Fail(error);
    };
    // mkostemp creates the file with mode 0600, so the source's bits must be set explicitly;
    // fchmod is not subject to the umask.
    if (!CopyContent(source.Get(), copy.Get()) || ::fchmod(copy.Get(), status.st_mode & 07777) != 0 ||
        ::fsync(copy.Get()) != 0) {
        return failWith(errno);
    }
    // link() never replaces: the destination name is taken only when it was free.
    if (::link(temporary.c_str(), to.c_str()) != 0) {
        return failWith(errno);
    }
    ::unlink(temporary.c_str());
    // Must come before the source is unlinked: in the other order a crash could lose both names.
    if (!SyncFolder(folder)) {
        const int error = errno;
        ::unlink(to.c_str());
        return Fail(error);
    }
    if (::unlink(from.c_str()) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        return Fail(error);
    }
    return Error::Success;
}

}  // namespace

std::uint32_t MoveFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return Error::Success;
    }
    if (errno == EXDEV) {
        return CopyAcross(from, to);
    }
    return Fail(errno);
}

}  // namespace Morvane::Platform::Fs
