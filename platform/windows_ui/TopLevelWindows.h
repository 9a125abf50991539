#pragma once

// The top-level windows of the desktop, as the process windows monitor asks for them.
//
//   for (const auto& window : Platform::EnumerateTopLevelWindows()) { ... }
//   Platform::SetTopLevelWindows({{4711, true}, {4712, false}});   // tests: the whole table
//   Platform::SetTopLevelWindows({});                               // none again
//
// Stand-in: Linux has no such desktop, so the windows are a table in the registry layer, empty
// unless tests or operators fill it, shared by every process of the machine root:
//
//   HKLM\SOFTWARE\Morvane\Platform\Windows\<any name of the window, e.g. "miner-main">
//       "ProcessId"  REG_DWORD  the id of the process that created the window
//       "Visible"    REG_DWORD  1 when the window is visible; 0 or absent: hidden
//
//   reg add HKLM\SOFTWARE\Morvane\Platform\Windows\miner-main /v ProcessId /t REG_DWORD /d 4242 /f
//   reg add HKLM\SOFTWARE\Morvane\Platform\Windows\miner-main /v Visible /t REG_DWORD /d 1 /f
//
// An entry without a REG_DWORD "ProcessId" is no window. Any thread may read or write the table.

#include <cstdint>
#include <string_view>
#include <vector>

namespace Morvane::Platform {

inline constexpr std::wstring_view WindowTableKey = L"SOFTWARE\\Morvane\\Platform\\Windows";

struct TopLevelWindow {
    std::uint32_t ProcessId = 0;
    bool Visible = false;

    friend bool operator==(const TopLevelWindow&, const TopLevelWindow&) = default;
};

// The windows of the table, in the order of its entries' names (case-insensitive); none when it
// is missing or unreadable.
std::vector<TopLevelWindow> EnumerateTopLevelWindows();

// Replaces the whole table (entries "Window0001", "Window0002", ... in this order): 0 or the
// registry's Win32 error.
std::uint32_t SetTopLevelWindows(const std::vector<TopLevelWindow>& windows);

}  // namespace Morvane::Platform
