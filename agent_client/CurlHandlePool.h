#pragma once

// The libcurl easy handles of a connection, lent to one request at a time, at most `limit` at
// once, and reused (so that libcurl's cache of live connections survives between requests).
//
//   CurlHandlePool pool(32);
//   CurlHandlePool::Shared handle = pool.Borrow();   // waits while `limit` are lent or an abort drains
//   ... transfer on handle->easy, outside every lock ...
//   pool.PutBack(handle);
//
// Idle handles are reused first-in first-out; a new one is made only when none is idle ("new
// cURL handle is created", "dbg"); one that cannot be made throws ZubErrorException code 7. A
// limit of 0 lends as 1. AbortAll marks every lent handle aborted (the transfer's progress
// callback sees it and stops) and takes them out of the pool: they are cleaned up when their
// requests let them go, and lending waits until each of those requests has called EndAborted.
// Every member may be called from any thread; one mutex guards the lists and the count.

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace Zub {

class CurlHandlePool {
public:
    struct Handle {
        explicit Handle(CURL* made) : easy(made) {}
        ~Handle();
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;

        CURL* const easy;
        std::atomic<bool> aborted{false};
    };
    using Shared = std::shared_ptr<Handle>;

    explicit CurlHandlePool(std::uint16_t limit);

    Shared Borrow();
    void PutBack(const Shared& handle);
    void AbortAll();
    // A request that AbortAll caught counts itself off.
    void EndAborted();

private:
    std::list<Shared> idle_;
    std::list<Shared> borrowed_;
    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned aborted_ = 0;
};

}  // namespace Zub
