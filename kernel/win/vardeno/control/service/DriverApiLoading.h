#pragma once

// Where the driver API library comes from and what a failure to bind it becomes.
//
// The notification hook looks the library up in the registry before it is loaded: the value named
// after the library as the delay-load table names it ("libvardeno_driver_api.so") under
// HKLM\Software\Morvane\GlobalComponents, else under HKLM\Software\Morvane\CommonComponents, holds
// its full path (REG_EXPAND_SZ expanded; a Windows-form path goes through the drive table). That
// file is loaded only when it and its folder pass the ownership check (LoadCheckedLibrary); without
// a value the library is loaded by its bare name from the loader's default folders, never from
// the current folder.
//
// The failure hook raises Common::Error: 0x140FA1 for a library that cannot be loaded ("path"),
// 0x140FA2 for a missing function ("path", "function"), 0x140FA3 for a missing ordinal, each with
// the recorded Windows error attached.

#include "platform/dynlib/DelayLoad.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Morvane::Kernel::Vardeno::Control {

inline constexpr std::uint32_t kErrorLibraryNotLoaded = 0x140FA1;
inline constexpr std::uint32_t kErrorFunctionNotFound = 0x140FA2;
inline constexpr std::uint32_t kErrorOrdinalNotFound = 0x140FA3;

// The library's registered path from the two keys, expanded; nothing when neither gives one.
std::optional<std::wstring> FindRegisteredLibraryPath(const std::string& libraryName);

void* DriverApiNotifyHook(Platform::DynLib::DelayLoadNotice notice, Platform::DynLib::DelayLoadInfo& info);
void* DriverApiFailureHook(Platform::DynLib::DelayLoadNotice notice, Platform::DynLib::DelayLoadInfo& info);

// Installs both hooks for the program.
void InstallDriverApiHooks();

}  // namespace Morvane::Kernel::Vardeno::Control
