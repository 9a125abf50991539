#pragma once

// What the monitors' rule work for the driver session shares: the stop that ends it for good, and
// the sending of a long list of requests of one kind (a user's exclusion masks, the image paths of
// a user's white or black list) as one task of the "rules" executor with several requests in
// flight and one log line for the whole list.
//
//   RuleWork work;
//   work.SendList("Excluding changes to a list of 3 masks", masks.size(),
//                 [&](std::size_t i) { return api.VardenoAddFileMask(id, masks[i], 1, {}); },   // threads of the list
//                 [&](std::size_t i, std::uint32_t status) { return Record(masks[i], status); }, // the caller's thread
//                 [&](std::size_t i, std::uint32_t status) { return ItemLine(masks[i], status); });
//   work.Stop();   // from any thread: the list sends no request more, and its line says how many it left
//
// SendList keeps RequestsInFlight requests under way at once, from the calling thread and threads
// it starts for the list and ends before it returns: the driver library's calls are one item each
// and wait for the driver's answer, so a list sent one call after another waits a round trip per
// item. The driver takes the items in no fixed order; every request sent is answered and settled.
// A stop lets each request under way finish (at most one per thread) and sends no further one.
//
// Stop and IsStopping: any thread. SendList: one list at a time per caller; `request` must be safe
// to call from several threads at once, `settle` and `describe` run on the calling thread.

#include "common/async/ExecutorInterface.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

class RuleWork {
public:
    // Requests a list keeps under way at once.
    static constexpr std::size_t RequestsInFlight = 8;
    // Refusals of a list logged one by one at warning level; the closing line counts them all.
    static constexpr std::size_t RefusalsLogged = 10;

    // Ends the rule work; true on the first call. Any thread; never undone.
    bool Stop() noexcept { return !stopping_.exchange(true); }
    bool IsStopping() const noexcept { return stopping_.load(); }

    // Posts the work to the executor as a task that runs nothing once the rule work has stopped;
    // what it throws is logged ("<owner> task "<name>" failed: ...") and ends that task. The work
    // must hold what owns this rule work, so that it lives as long as the task.
    void Post(Async::ExecutorInterface& executor, const char* owner, const char* name, std::function<void()> work);

    using Request = std::function<std::uint32_t(std::size_t item)>;
    // Records what the driver answered for the item; true when it took it.
    using Settle = std::function<bool(std::size_t item, std::uint32_t status)>;
    // The item's own log line.
    using Describe = std::function<std::string(std::size_t item, std::uint32_t status)>;

    // Sends request(i) for every item i below count, until Stop; then settles each item sent, in
    // the list's order, logging its line at debug level (a refused one at warning level, the first
    // RefusalsLogged of them), and logs the list's one line: "<list>: A accepted, R refused", or
    // "<list> stopped as the service stops: N of them not sent". What a request throws ends the
    // sending; it is thrown here once the items sent are settled. True when every item was sent.
    bool SendList(const std::string& list, std::size_t count, const Request& request, const Settle& settle,
                  const Describe& describe);

private:
    std::atomic<bool> stopping_{false};
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
