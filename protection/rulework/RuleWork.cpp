/*
 * Runs posted tasks behind a stop flag, and pushes a list of driver requests through several
 * threads that draw item numbers from one shared counter. While sending, the threads only fill two
 * per-item arrays; after they are joined, the calling thread walks the arrays in list order,
 * settles and logs. The stop flag is read before a task starts and before an item is taken, so a
 * stop takes effect between items.
 */
#include "protection/rulework/RuleWork.h"

#include "common/logging/Logger.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

void RuleWork::Post(Async::ExecutorInterface& executor, const char* owner, const char* name,
                    std::function<void()> work)
{
    // The flag is read when the task runs, so work queued before a stop is dropped. The two texts
    // are held as bare pointers and must outlive the task.
    executor.Post([this, owner, name, work = std::move(work)] {
        if (IsStopping()) {
            return;
        }
        try {
            work();
        } catch (const std::exception& error) {
            LOG_ERROR << owner << " task \"" << name << "\" failed: " << error.what();
        } catch (...) {
            LOG_ERROR << owner << " task \"" << name << "\" failed";
        }
    });
}

bool RuleWork::SendList(const std::string& list, std::size_t count, const Request& request, const Settle& settle,
                        const Describe& describe)
{
    std::vector<std::uint32_t> statuses(count);
    // Bytes instead of vector<bool>, whose packed bits would make senders of neighbouring items
    // race on one word.
    std::vector<std::uint8_t> sent(count, 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failureMutex;
    // Each sender takes the next item until the list is done, stopped or failed; an item taken is
    // sent whole.
    const auto send = [&] {
        while (!stopping_.load() && !failed.load()) {
            const std::size_t item = next++;
            if (item >= count) {
                return;
            }
            try {
                statuses[item] = request(item);
                sent[item] = 1;
            } catch (...) {
                std::lock_guard guard(failureMutex);
                if (!failure) {
                    failure = std::current_exception();
                }
                failed = true;
            }
        }
    };
    {
        std::vector<std::jthread> senders;
        // The calling thread sends too: 3 items start 2 helpers, 20 start 7, and 0 start none
        // instead of wrapping below zero.
        const std::size_t helpers = std::min(RequestsInFlight, count) > 0 ? std::min(RequestsInFlight, count) - 1 : 0;
        for (std::size_t i = 0; i < helpers; ++i) {
            try {
                senders.emplace_back(send);
            } catch (const std::system_error&) {
                break;  // fewer requests under way
            }
        }
        send();
    }  // the senders are joined

    std::size_t settled = 0;
    std::size_t refused = 0;
    for (std::size_t item = 0; item < count; ++item) {
        // An unsent item's status is still the initial 0, which settle must not take for an
        // answer.
        if (sent[item] == 0) {
            continue;
        }
        ++settled;
        if (settle(item, statuses[item])) {
            LOG_DEBUG << describe(item, statuses[item]);
        } else if (++refused <= RefusalsLogged) {
            LOG_WARNING << describe(item, statuses[item]);
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (settled < count) {
        LOG_INFO << list << " stopped as the service stops: " << count - settled << " of them not sent";
        return false;
    }
    LOG_INFO << list << ": " << count - refused << " accepted, " << refused << " refused";
    return true;
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
