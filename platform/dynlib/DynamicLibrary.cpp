#include "platform/dynlib/DynamicLibrary.h"

#include "platform/errors/Win32Error.h"
#include "platform/fs/OwnedFolder.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Platform::DynLib {

namespace {

constexpr unsigned char nativeElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// Why a library that exists could not be loaded: not an ELF file of this machine's class (193),
// or something else, such as a missing dependency (126).
std::uint32_t LoadFailure(const std::filesystem::path& nameOrPath)
{
    if (nameOrPath.native().find('/') == std::string::npos) {
        return Error::ModNotFound;
    }
    const int fd = ::open(nameOrPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Error::ModNotFound;
    }
    unsigned char identity[EI_NIDENT] = {};
    const ssize_t count = ::read(fd, identity, sizeof identity);
    ::close(fd);
    const bool elf = count == static_cast<ssize_t>(sizeof identity) && std::memcmp(identity, ELFMAG, SELFMAG) == 0 &&
                     identity[EI_CLASS] == nativeElfClass;
    return elf ? Error::ModNotFound : Error::BadExeFormat;
}

// 0 when the folder that holds the file is owned and closed as CheckCodeFile asks.
std::uint32_t CheckFolder(const std::filesystem::path& realPath)
{
    struct stat folder{};
    if (::stat(realPath.parent_path().c_str(), &folder) != 0) {
        return SetLastErrorFromErrno(errno);
    }
    return S_ISDIR(folder.st_mode) && Fs::IsOwnedAndClosed(folder) ? Error::Success : Error::AccessDenied;
}

std::uint32_t CheckOpenFile(int fd, std::filesystem::path& realPath)
{
    struct stat file{};
    if (::fstat(fd, &file) != 0) {
        return SetLastErrorFromErrno(errno);
    }
    if (!S_ISREG(file.st_mode) || !Fs::IsOwnedAndClosed(file)) {
        return Error::AccessDenied;
    }
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return Error::AccessDenied;
    }
    realPath.assign(std::string(target, static_cast<std::size_t>(length)));
    return CheckFolder(realPath);
}

}  // namespace

LibraryHandle LoadLibrary(const std::filesystem::path& nameOrPath)
{
    if (nameOrPath.empty()) {
        SetLastError(Error::InvalidParameter);
        return nullptr;
    }
    LibraryHandle library = ::dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        SetLastError(LoadFailure(nameOrPath));
    }
    return library;
}

void* FindFunction(LibraryHandle library, const char* name)
{
    if (library == nullptr || name == nullptr) {
        SetLastError(Error::InvalidHandle);
        return nullptr;
    }
    ::dlerror();
    void* function = ::dlsym(library, name);
    if (function == nullptr) {
        SetLastError(Error::ProcNotFound);
    }
    return function;
}

void FreeLibrary(LibraryHandle library) noexcept
{
    if (library != nullptr) {
        ::dlclose(library);
    }
}

std::uint32_t CheckCodeFile(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const std::uint32_t error = errno == ENOENT || errno == ENOTDIR ? Error::FileNotFound : Error::AccessDenied;
        SetLastError(error);
        return error;
    }
    std::filesystem::path realPath;
    const std::uint32_t error = CheckOpenFile(fd, realPath);
    ::close(fd);
    if (error != Error::Success) {
        SetLastError(error);
    }
    return error;
}

LibraryHandle LoadCheckedLibrary(const std::filesystem::path& path)
{
    if (!path.is_absolute()) {
        SetLastError(Error::InvalidParameter);
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? Error::ModNotFound : Error::AccessDenied);
        return nullptr;
    }
    std::filesystem::path realPath;
    LibraryHandle library = nullptr;
    if (const std::uint32_t error = CheckOpenFile(fd, realPath); error != Error::Success) {
        SetLastError(error);
    } else {
        // Loaded through the descriptor: the file that was checked is the file that is loaded.
        library = ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            SetLastError(LoadFailure(realPath));
        }
    }
    ::close(fd);
    return library;
}

}  // namespace Morvane::Platform::DynLib
