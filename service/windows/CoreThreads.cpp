#include "service/windows/CoreThreads.h"

#include "common/logging/Logger.h"

#include <exception>
#include <sstream>
#include <system_error>

namespace Morvane::Dravik::Tervalis::Windows {

namespace {

// Positions in the start order.
constexpr std::size_t kVisibility = 7;
// The join order, as positions in the start order: "ServiceProxy", "CPEngine", "Visibility",
// then the others in start order.
constexpr std::array<std::size_t, CoreThreads::kCount> kJoinOrder{0, 6, 7, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14};

std::string ThreadIdText(const std::thread::id& id)
{
    std::ostringstream text;
    text << id;
    return text.str();
}

}  // namespace

CoreThreads::CoreThreads(const Executors& executors)
    : executors_{&executors.serviceProxy, &executors.client,     &executors.cloud,      &executors.rules,
                 &executors.restore,      &executors.ml,         &executors.cpEngine,   &executors.visibility,
                 &executors.perf,         &executors.updates,    &executors.analytics,  &executors.telemetry,
                 &executors.statistics,   &executors.http,       &executors.userAction}
{
}

void CoreThreads::Start(std::function<void()> beforeVisibility)
{
    for (std::size_t i = 0; i < kCount; ++i) {
        auto& executor = *executors_[i];
        if (i == kVisibility) {
            threads_[i] = std::thread([&executor, before = std::move(beforeVisibility)] {
                // A failure here must not end the process: the executor still gets its loop, so
                // that the final task of the stop runs and the thread can be joined.
                try {
                    if (before) {
                        before();
                    }
                } catch (const std::exception& error) {
                    LOG_ERROR << "Failed to start the process windows monitor: " << error.what();
                }
                executor.Run();
            });
        } else {
            threads_[i] = std::thread([&executor] { executor.Run(); });
        }
    }
}

void CoreThreads::JoinAll()
{
    for (const auto position : kJoinOrder) {
        JoinThread(threads_[position]);
    }
}

void CoreThreads::JoinThread(std::thread& thread)
{
    if (!thread.joinable()) {
        return;
    }
    const auto id = ThreadIdText(thread.get_id());
    try {
        thread.join();
    } catch (const std::exception& error) {
        LOG_WARNING << "Exception waiting for thread " << id << " to exit: " << error.what();
    } catch (...) {
        LOG_WARNING << "Unknown exception waiting for thread " << id << " to exit";
    }
}

}  // namespace Morvane::Dravik::Tervalis::Windows
