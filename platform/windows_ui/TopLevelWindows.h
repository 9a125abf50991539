#pragma once

// The top-level windows of the desktop, as the process windows monitor asks for them. Linux has
// no such desktop, so the list is empty unless a test (or a tool) feeds it:
//
//   Platform::SetTopLevelWindows({{4711, true}, {4712, false}});
//   for (const auto& window : Platform::EnumerateTopLevelWindows()) { ... }
//   Platform::SetTopLevelWindows({});   // none again
//
// Each entry is one window: the id of the process that created it and whether it is visible.
// Any thread may read or feed the list.

#include <cstdint>
#include <vector>

namespace Morvane::Platform {

struct TopLevelWindow {
    std::uint32_t ProcessId = 0;
    bool Visible = false;

    friend bool operator==(const TopLevelWindow&, const TopLevelWindow&) = default;
};

// A copy of the current windows, in the order they were fed.
std::vector<TopLevelWindow> EnumerateTopLevelWindows();

// Replaces the whole list.
void SetTopLevelWindows(std::vector<TopLevelWindow> windows);

}  // namespace Morvane::Platform
