#include "platform/windows_ui/TopLevelWindows.h"

#include <mutex>
#include <utility>

namespace Morvane::Platform {

namespace {

struct WindowTable {
    std::mutex lock;
    std::vector<TopLevelWindow> windows;
};

WindowTable& Table()
{
    static WindowTable table;
    return table;
}

}  // namespace

std::vector<TopLevelWindow> EnumerateTopLevelWindows()
{
    auto& table = Table();
    std::lock_guard guard(table.lock);
    return table.windows;
}

void SetTopLevelWindows(std::vector<TopLevelWindow> windows)
{
    auto& table = Table();
    std::lock_guard guard(table.lock);
    table.windows = std::move(windows);
}

}  // namespace Morvane::Platform
