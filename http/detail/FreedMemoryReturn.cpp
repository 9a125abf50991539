#include "http/detail/FreedMemoryReturn.h"

#include "common/process/FreedMemory.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>

namespace Morvane::Dravik::Http::Detail {

namespace {

void QueueReturn(const boost::asio::any_io_executor& executor)
{
    // The heap is the process's: one flag for every server.
    static std::atomic<bool> queued{false};
    if (queued.exchange(true)) {
        return;
    }
    // Cleared as the return starts, so that memory freed while it runs queues the next one, and
    // when the task is dropped unrun (its executor stopped), so that a later one is queued.
    std::shared_ptr<void> clear(nullptr, [](void*) { queued = false; });
    boost::asio::post(executor, [clear = std::move(clear)]() mutable {
        clear.reset();
        Common::ReturnFreedMemory();
    });
}

}  // namespace

void NoteFreedMemory(std::size_t bytes, const boost::asio::any_io_executor& executor)
{
    // Small releases of every session count together.
    static std::atomic<std::size_t> small{0};
    if (bytes < LargeFreedMemory && small.fetch_add(bytes) + bytes < SmallFreedMemory) {
        return;
    }
    small = 0;
    QueueReturn(executor);
}

}  // namespace Morvane::Dravik::Http::Detail
