#pragma once

// Loading shared libraries and finding their functions (dlopen/dlsym), with Win32 error codes
// as the last error: 126 for a library that cannot be found or loaded, 193 for a file that is
// not a library of this machine, 127 for a missing function, 5 for code that may not be loaded.
//
//   LibraryHandle library = LoadLibrary("libm.so.6");          // the default search order
//   auto cosine = reinterpret_cast<double (*)(double)>(FindFunction(library, "cos"));
//
// Libraries are loaded with RTLD_NOW | RTLD_LOCAL and stay loaded until FreeLibrary.

#include <cstdint>
#include <filesystem>
#include <string>

namespace Morvane::Platform::DynLib {

using LibraryHandle = void*;

// A name without '/' is searched in the default directories; a path is loaded as it is.
// Null on failure, with the last error set.
LibraryHandle LoadLibrary(const std::filesystem::path& nameOrPath);

// Null on failure, with the last error set (127).
void* FindFunction(LibraryHandle library, const char* name);

void FreeLibrary(LibraryHandle library) noexcept;

// Whether code may be loaded from the path: the trust rule of platform/fs/TrustedPath.h (a regular
// file, not a link and reached through none, belonging to root or to the user of this process and
// writable by no one else, in folders of the same kind). 0, or the Win32 error: 2 for a missing
// file, 5 for one that another user could have planted or changed (LastCodeFileProblem says why).
std::uint32_t CheckCodeFile(const std::filesystem::path& path);

// Loads a library from an absolute path only when CheckCodeFile allows it. The checked file is
// the one loaded (it is opened once, checked through its descriptor and loaded through it), so
// replacing it in between changes nothing. Null on failure, with the last error set.
LibraryHandle LoadCheckedLibrary(const std::filesystem::path& path);

// The sentence naming the file and what is wrong with it when this thread's last CheckCodeFile or
// LoadCheckedLibrary refused it (5); empty otherwise.
//   "/opt/vardeno/libvardeno_driver_api.so is in a folder that belongs to user 1000 (/opt/vardeno)"
std::string LastCodeFileProblem();

}  // namespace Morvane::Platform::DynLib
