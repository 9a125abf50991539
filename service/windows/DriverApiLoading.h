#pragma once

// Where delay-loaded libraries are loaded from, and what a failure to load one becomes.
//
// Before a library is loaded, its full path is looked up in the registry under
// HKEY_LOCAL_MACHINE\Software\Morvane\GlobalComponents, then ...\CommonComponents, then
// ...\Salvanor\CommonComponents, in a value named after the library's file name. A path found
// there is loaded only when the file and its folder belong to root or to the service's user and
// no one else may write them; a file that fails this check is refused (the load fails with
// "Access is denied."). A path that names no file, or a file that does not load, leaves the
// library to be loaded by its plain name from the default directories. A library or function
// that cannot be found ends in std::runtime_error with a readable message.

#include "platform/dynlib/DelayLoad.h"

#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Tervalis {

// The file name under which the driver API library is imported on this platform.
inline constexpr std::string_view DriverApiLibraryName = "libvardeno_driver_api.so";

// The path in the value named libraryName under HKEY_LOCAL_MACHINE\Software\Morvane\<subKey>:
// at most 520 bytes of data, read whatever their type, as UTF-16 text up to its first NUL.
// Nothing when a name is empty, the key cannot be opened or the value cannot be read.
std::optional<std::wstring> ReadComponentLibraryPath(const std::string& libraryName, const std::wstring& subKey);

void* DelayLoadNotifyHook(Platform::DynLib::DelayLoadNotice notice, Platform::DynLib::DelayLoadInfo& info);
void* DelayLoadFailureHook(Platform::DynLib::DelayLoadNotice notice, Platform::DynLib::DelayLoadInfo& info);

// Installs both hooks for every delay-loaded library of the process.
void InstallDelayLoadHooks();

// The driver API library, loaded when its first function is bound.
Platform::DynLib::DelayLoadedLibrary& DriverApiLibrary();

}  // namespace Morvane::Dravik::Tervalis
