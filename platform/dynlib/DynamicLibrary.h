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

namespace Morvane::Platform::DynLib {

using LibraryHandle = void*;

// A name without '/' is searched in the default directories; a path is loaded as it is.
// Null on failure, with the last error set.
LibraryHandle LoadLibrary(const std::filesystem::path& nameOrPath);

// Null on failure, with the last error set (127).
void* FindFunction(LibraryHandle library, const char* name);

void FreeLibrary(LibraryHandle library) noexcept;

// Whether code may be loaded from the path: the file, with links followed, is a regular file, and
// the file and the folder it is in both belong to root or to the user of this process and are
// writable by no one else (neither group nor others). 0, or the Win32 error: 2 for a missing
// file, 5 for one that another user could have planted or changed.
std::uint32_t CheckCodeFile(const std::filesystem::path& path);

// Loads a library from an absolute path only when CheckCodeFile allows it. The checked file is
// the one loaded (it is opened once, checked through its descriptor and loaded through it), so
// replacing it in between changes nothing. Null on failure, with the last error set.
LibraryHandle LoadCheckedLibrary(const std::filesystem::path& path);

}  // namespace Morvane::Platform::DynLib
