/*
 * Gives the test tools Windows-style file operations on top of POSIX calls. A path is first
 * resolved to its native form, and a failed call's errno is then turned into a Windows error
 * attached to the raised exception; IsFile instead answers false for a path that does not resolve.
 * WriteFile sends its bytes through WriteBytesToFile into a temporary file, then renames that over
 * the target.
 */
#include "kernel/win/framework/usermode/test/TestFiles.h"

#include "core/common/Error.h"
#include "kernel/win/framework/usermode/system/MachineAccess.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Kernel::UserMode::Test {

namespace {

constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorFileExists = 80;
constexpr std::uint32_t kErrorInvalidParameter = 87;

[[noreturn]] void Raise(const std::wstring& message, std::uint32_t windowsError)
{
    throw Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, message).AddWindowsError(windowsError);
}

std::filesystem::path NativeOrRaise(const std::wstring& path, const std::wstring& message)
{
    const auto native = System::ResolvePath(path);
    if (!native) {
        Raise(message, kErrorPathNotFound);
    }
    return *native;
}

// Read and write access with kCreateAlways gives O_RDWR | O_CREAT | O_TRUNC; with neither access
// bit the file is opened for reading. An unknown disposition gives -1, which the caller reports as
// an invalid parameter.
int OpenFlags(std::uint32_t desiredAccess, std::uint32_t creationDisposition)
{
    const bool read = (desiredAccess & FileAccess::kGenericRead) != 0;
    const bool write = (desiredAccess & FileAccess::kGenericWrite) != 0;
    int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    switch (creationDisposition) {
    case FileDisposition::kCreateNew:
        return flags | O_CREAT | O_EXCL;
    case FileDisposition::kCreateAlways:
        return flags | O_CREAT | O_TRUNC;
    case FileDisposition::kOpenExisting:
        return flags;
    case FileDisposition::kOpenAlways:
        return flags | O_CREAT;
    case FileDisposition::kTruncateExisting:
        return flags | O_TRUNC;
    default:
        return -1;
    }
}

}  // namespace

UniqueDescriptor CreateFileHandle(const std::wstring& path, std::uint32_t desiredAccess, std::uint32_t,
                                  std::uint32_t creationDisposition, std::uint32_t)
{
    const std::wstring message = L"Failed to create file " + path;
    const std::filesystem::path native = NativeOrRaise(path, message);
    const int flags = OpenFlags(desiredAccess, creationDisposition);
    if (flags < 0) {
        Raise(message, kErrorInvalidParameter);
    }
    UniqueDescriptor file(::open(native.c_str(), flags, 0644));
    if (!file) {
        // EEXIST is what O_CREAT with O_EXCL gives for a name already present, so kCreateNew on an
        // existing file reports 80.
        Raise(message, errno == EEXIST ? kErrorFileExists : System::Win32ErrorForPath(errno, native));
    }
    return file;
}

bool IsFile(const std::wstring& path)
{
    const auto native = System::ResolvePath(path);
    struct stat status {};
    return native && ::stat(native->c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

bool RemoveFile(const std::wstring& path)
{
    const std::wstring message = L"Failed to delete file " + path;
    const std::filesystem::path native = NativeOrRaise(path, message);
    if (::unlink(native.c_str()) == 0) {
        return true;
    }
    // Saved at once, because later calls may change errno.
    const int error = errno;
    // Linux gives EISDIR for unlink on a folder; it is reported as access denied.
    if (error == EISDIR) {
        Raise(message, kErrorAccessDenied);
    }
    const std::uint32_t windowsError = System::Win32ErrorForPath(error, native);
    // Error 2 means that the folder exists and the name does not, which counts as nothing to
    // delete. A missing folder gives 3 and raises.
    if (windowsError == 2) {
        return false;
    }
    Raise(message, windowsError);
}

void WriteBytesToFile(int file, const std::vector<std::uint8_t>& bytes, std::optional<off_t> offset)
{
    std::size_t done = 0;
    // One call may take fewer bytes than asked. If 4 of 10 are accepted, the next round sends the
    // remaining 6 from byte 4, and to offset + 4 when an offset is given.
    while (done < bytes.size()) {
        const ssize_t written = offset ? ::pwrite(file, bytes.data() + done, bytes.size() - done,
                                                  *offset + static_cast<off_t>(done))
                                       : ::write(file, bytes.data() + done, bytes.size() - done);
        // Interrupted by a signal before anything was written, so the same part is tried again.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A result of zero sets no errno and would loop forever, so it is reported as a full disk.
        if (written <= 0) {
            Raise(L"Failed to write to file", System::Win32ErrorFromErrno(written < 0 ? errno : ENOSPC));
        }
        done += static_cast<std::size_t>(written);
    }
}

void WriteFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes, mode_t mode)
{
    const std::wstring message = L"Failed to create file " + path;
    const std::filesystem::path native = NativeOrRaise(path, message);
    // Placed in the target's own folder because rename cannot cross file systems. For a.bin the
    // template is .a.bin.XXXXXX.
    std::string temporary = (native.parent_path() / ("." + native.filename().string() + ".XXXXXX")).string();
    // The X characters are replaced in the string itself, so temporary then holds the real name
    // that rename and unlink need.
    UniqueDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file) {
        Raise(message, System::Win32ErrorForPath(errno, native));
    }
    try {
        WriteBytesToFile(file.Get(), bytes);
        // mkostemp creates the file for its owner alone, so the wanted mode is set here; fchmod
        // ignores the umask. The content is flushed before the rename so that the final name does
        // not appear ahead of its data.
        if (::fchmod(file.Get(), mode) != 0 || ::fsync(file.Get()) != 0) {
            Raise(L"Failed to write to file", System::Win32ErrorFromErrno(errno));
        }
        file.Reset();
        if (::rename(temporary.c_str(), native.c_str()) != 0) {
            Raise(message, System::Win32ErrorForPath(errno, native));
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace Morvane::Kernel::UserMode::Test
