#pragma once

// Whether a Windows-form path names the recycle-bin folder of one user on a drive.
//
//   IsRecycleBinFolder(L"C:\\$Recycle.Bin\\S-1-5-21-1-2-3-1001\\")   -> true when that folder exists
//   IsRecycleBinFolder(L"C:\\$RECYCLE.BIN\\S-1-5-18")                -> true when it exists
//   IsRecycleBinFolder(L"C:\\$Recycle.Bin")                          -> false (the drive's bin itself)
//
// Stand-in: Windows asks the shell whether the item is the Recycle Bin. Here the path must be an
// existing folder exactly two levels below a drive root whose first level is "$Recycle.Bin",
// letter case ignored.

#include <string_view>

namespace Morvane::Platform::Fs {

bool IsRecycleBinFolder(std::wstring_view windowsPath);

}  // namespace Morvane::Platform::Fs
