#include "agent_client/CurlHandlePool.h"

#include "agent_client/Log.h"
#include "agent_client/Zub.h"
#include "agent_client/ZubErrorException.h"

#include <algorithm>

namespace Zub {

CurlHandlePool::Handle::~Handle()
{
    curl_easy_cleanup(easy);
    Log(ZUB_LOG_DBG, "cURL's handle is cleaned up");
}

CurlHandlePool::CurlHandlePool(std::uint16_t limit) : limit_(std::max<std::size_t>(limit, 1))
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lines are logged after the mutex is let go: the log callback is the caller's code.
CurlHandlePool::Shared CurlHandlePool::Borrow()
{
    Shared lent;
    bool created = false;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return borrowed_.size() < limit_ && aborted_ == 0; });
        if (idle_.empty()) {
            CURL* easy = curl_easy_init();
            if (easy == nullptr) {
                throw ZubErrorException(ZUB_INTERNAL_ERROR, "can't create a cURL handle");
            }
            idle_.push_back(std::make_shared<Handle>(easy));
            created = true;
        }
        borrowed_.splice(borrowed_.end(), idle_, idle_.begin());
        lent = borrowed_.back();
    }
    if (created) {
        Log(ZUB_LOG_DBG, "new cURL handle is created");
    }
    return lent;
}

void CurlHandlePool::PutBack(const Shared& handle)
{
    {
        const std::lock_guard lock(mutex_);
        const auto found = std::find(borrowed_.begin(), borrowed_.end(), handle);
        if (found != borrowed_.end()) {
            idle_.splice(idle_.end(), borrowed_, found);
            changed_.notify_all();
            return;
        }
    }
    Log(ZUB_LOG_ERR, "an attempt to put back a cURL's handle which wasn't borrowed");
}

void CurlHandlePool::AbortAll()
{
    {
        const std::lock_guard lock(mutex_);
        // Added to the requests of an earlier abort that have not yet ended: each of them
        // counts itself off once, and lending waits for them all.
        aborted_ += static_cast<unsigned>(borrowed_.size());
        for (const Shared& handle : borrowed_) {
            handle->aborted = true;
        }
        borrowed_.clear();
    }
    changed_.notify_all();
}

void CurlHandlePool::EndAborted()
{
    {
        const std::lock_guard lock(mutex_);
        if (aborted_ > 0) {
            --aborted_;
        }
    }
    changed_.notify_all();
}

}  // namespace Zub
