/*
 * Loads shared libraries and looks up their functions through dlopen and dlsym, turning each
 * failure into a Win32 code kept as the last error. A plain load goes straight to dlopen; a
 * checked load first opens the file under the trust rule and then loads it through that same
 * descriptor. When dlopen fails, both ask LoadFailure to choose between 126 and 193.
 */
#include "platform/dynlib/DynamicLibrary.h"

#include "platform/errors/Win32Error.h"
#include "platform/fs/TrustedPath.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace Morvane::Platform::DynLib {

namespace {

constexpr unsigned char nativeElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// Why a library that exists could not be loaded: not an ELF file of this machine's class (193),
// or something else, such as a missing dependency (126).
std::uint32_t LoadFailure(const std::filesystem::path& nameOrPath)
{
    // The loader searched for a bare name itself, so there is no known file whose header could be
    // read.
    if (nameOrPath.native().find('/') == std::string::npos) {
        return Error::ModNotFound;
    }
    const int fd = ::open(nameOrPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Error::ModNotFound;
    }
    // A file shorter than these bytes fails the count test below and is reported as 193.
    unsigned char identity[EI_NIDENT] = {};
    const ssize_t count = ::read(fd, identity, sizeof identity);
    ::close(fd);
    const bool elf = count == static_cast<ssize_t>(sizeof identity) && std::memcmp(identity, ELFMAG, SELFMAG) == 0 &&
                     identity[EI_CLASS] == nativeElfClass;
    return elf ? Error::ModNotFound : Error::BadExeFormat;
}

thread_local std::string lastProblem;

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
    // A symbol whose address is null counts as missing too.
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
    const std::uint32_t error = Fs::CheckTrustedPath(path, Fs::TrustedKind::File, &lastProblem);
    if (error != Error::Success) {
        SetLastError(error);
    }
    return error;
}

LibraryHandle LoadCheckedLibrary(const std::filesystem::path& path)
{
    // Cleared first, because the refusal of a relative path returns before the trust check and
    // would otherwise leave an older sentence behind.
    lastProblem.clear();
    if (!path.is_absolute()) {
        SetLastError(Error::InvalidParameter);
        return nullptr;
    }
    // Must stay open until dlopen has returned, since the /proc/self/fd entry exists only as long
    // as the descriptor.
    FileDescriptor file;
    if (const std::uint32_t error = Fs::OpenTrustedPath(path, Fs::TrustedKind::File, file, &lastProblem);
        error != Error::Success) {
        // A missing file reads as a missing module, 2 becoming 126; other codes, such as 5, pass
        // unchanged.
        SetLastError(error == Error::FileNotFound ? Error::ModNotFound : error);
        return nullptr;
    }
    // Loaded through the descriptor: the file that was checked is the file that is loaded.
    LibraryHandle library = ::dlopen(("/proc/self/fd/" + std::to_string(file.Get())).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        SetLastError(LoadFailure(path));
    }
    return library;
}

std::string LastCodeFileProblem()
{
    return lastProblem;
}

}  // namespace Morvane::Platform::DynLib
