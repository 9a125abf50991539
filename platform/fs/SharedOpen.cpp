/*
 * Opens the file first and then takes a non-blocking flock on the descriptor, which stands for the
 * share mode. The lock belongs to this open, so two opens in one process conflict as well. Early
 * returns close the descriptor through its owner; on success it is handed to the caller, lock
 * included.
 */
#include "platform/fs/SharedOpen.h"

#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/TextConversion.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace Morvane::Platform::Fs {

FileDescriptor OpenForReading(std::wstring_view path, std::uint32_t shareMode)
{
    const bool native = !path.empty() && path.front() == L'/';
    const std::optional<std::filesystem::path> file =
        native ? std::optional<std::filesystem::path>(Text::WideToUtf8(path)) : ToNativePath(path);
    if (!file) {
        SetLastError(path.empty() ? Error::PathNotFound : Error::InvalidName);
        return {};
    }
    FileDescriptor fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid()) {
        SetLastErrorFromErrno(errno);
        return {};
    }
    struct stat info{};
    if (::fstat(fd.Get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        SetLastError(Error::AccessDenied);
        return {};
    }
    // Only the Read bit counts: mode 0x3 gives a shared lock, 0x2 an exclusive one.
    const int lock = (shareMode & FileShare::Read) != 0 ? LOCK_SH : LOCK_EX;
    int result = 0;
    do {
        result = ::flock(fd.Get(), lock | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // EWOULDBLOCK means that another open holds a conflicting lock; LOCK_NB reports this at
        // once instead of waiting.
        SetLastError(errno == EWOULDBLOCK ? Error::SharingViolation : SetLastErrorFromErrno(errno));
        return {};
    }
    return fd;
}

}  // namespace Morvane::Platform::Fs
