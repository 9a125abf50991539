/*
 * Runs queued downloads together on one libcurl multi handle, driven by a timer instead of a
 * thread. AddUrl prepares an easy handle and queues it, Start attaches the queue to a new multi
 * handle, and Poll advances the transfers, rearms the timer and hands finished ones to their
 * completions. A set multi_ marks an operation underway, during which AddUrl and Start refuse.
 * Completions run only after the lists and multi_ have been brought up to date, because they may
 * call back into the retriever.
 */
#include "updates/retrieval/CURLUpdatesRetriever.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/logging/Logger.h"
#include "http/CurlTransferOptions.h"

namespace Morvane::Dravik::Tervalis::Updates {
namespace {

// The ceiling of a whole transfer, so that a server that trickles bytes slowly enough to pass
// the stall check still cannot keep an update running for ever.
constexpr std::chrono::milliseconds kWholeTransferLimit{60 * 60 * 1000};

struct EasyCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

// The header keeps the multi handle as void so that it needs no curl include; this casts it back.
// Deducing the owner type lets it accept the private MultiCleanup deleter without naming it.
template <class Owner>
CURLM* Multi(const Owner& multi)
{
    return static_cast<CURLM*>(multi.get());
}

}  // namespace

// The state of one transfer. libcurl holds its raw address as the write target, so it lives on the
// heap and only its unique_ptr moves between lists. The handle is declared after the strings and
// is therefore destroyed before them.
struct CURLUpdatesRetriever::Retrieval {
    Completion completion;
    std::string url;
    std::string content;
    std::unique_ptr<CURL, EasyCleanup> handle;
    bool succeeded = false;
    bool last = false;
    std::size_t maxBodyBytes = 0;
};

void CURLUpdatesRetriever::MultiCleanup::operator()(void* multi) const noexcept
{
    curl_multi_cleanup(static_cast<CURLM*>(multi));
}

CURLUpdatesRetriever::CURLUpdatesRetriever(TimerFactory timerFactory, std::filesystem::path caBundle,
                                           TransferLimits limits)
    : timerFactory_(std::move(timerFactory)), caBundle_(std::move(caBundle)), limits_(limits)
{
}

// Completions still pending in a running operation are called from inside this destructor, so what
// they use must still be alive.
CURLUpdatesRetriever::~CURLUpdatesRetriever()
{
    Cancel();
}

// libcurl's write callback: returning a count other than the one handed over makes libcurl abort
// that transfer with a write error, which is how both failures below are reported.
std::size_t CURLUpdatesRetriever::Write(char* data, std::size_t size, std::size_t count, void* target)
{
    const std::size_t bytes = size * count;
    if (data == nullptr || bytes == 0) {
        return bytes;
    }
    auto& retrieval = *static_cast<Retrieval*>(target);
    // The inner min keeps the unsigned subtraction from wrapping. With a limit of 100 and 90 bytes
    // held, 10 remain: a chunk of 10 is accepted and one of 11 ends the transfer.
    if (bytes > retrieval.maxBodyBytes - std::min(retrieval.content.size(), retrieval.maxBodyBytes)) {
        LOG_ERROR << "Content of '" << retrieval.url << "' passes the limit of " << retrieval.maxBodyBytes << " bytes";
        return 0;
    }
    // The append can throw when memory runs out, and an exception must not travel through
    // libcurl's C frames.
    try {
        retrieval.content.append(data, bytes);
    } catch (const std::exception&) {
        LOG_ERROR << "Failed to consume " << bytes << " bytes";
        return 0;
    }
    return bytes;
}

// On false nothing is queued and the completion is released without a call.
bool CURLUpdatesRetriever::AddUrl(const std::string& url, Completion completion)
{
    if (multi_) {
        LOG_ERROR << "Couldn't add URL " << url << "' since a retrieval operation is underway";
        return false;
    }
    auto retrieval = std::make_unique<Retrieval>();
    retrieval->handle.reset(curl_easy_init());
    if (!retrieval->handle) {
        LOG_ERROR << "Couldn't create a CURL handle to retrieve content from '" << url << "'";
        return false;
    }
    retrieval->completion = std::move(completion);
    retrieval->url = url;
    retrieval->maxBodyBytes = limits_.maxBodyBytes;
    CURL* handle = retrieval->handle.get();
    CURLcode result = Http::ApplyCurlTransferOptions(handle, caBundle_, limits_.connectTimeout, kWholeTransferLimit);
    // The first error sticks and the remaining options are skipped, so one check at the end covers
    // them all. curl_easy_setopt is variadic and converts nothing: values must already have the
    // type the option expects, hence the 0L, 1L and curl_off_t below.
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(handle, option, value);
        }
    };
    // Rounds up, so 1500 ms becomes 2 seconds. The minimum of 1 matters because libcurl takes a
    // low speed time of 0 as no stall check at all. The size option below can only stop bodies
    // whose length is known to libcurl; Write counts the others.
    const auto stallSeconds = std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(limits_.stallTimeout).count()));
    set(CURLOPT_URL, retrieval->url.c_str());
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_WRITEFUNCTION, &CURLUpdatesRetriever::Write);
    set(CURLOPT_WRITEDATA, static_cast<void*>(retrieval.get()));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, stallSeconds);
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBodyBytes));
    if (result != CURLE_OK) {
        LOG_ERROR << "Couldn't set up a CURL handle to retrieve content from '" << url << "' (CURL error code = "
                  << result << " " << curl_easy_strerror(result) << ")";
        return false;
    }
    pending_.push_back(std::move(retrieval));
    return true;
}

// A false return leaves the queue as it was, so Start can be tried again or Cancel can drop it.
bool CURLUpdatesRetriever::Start()
{
    if (multi_) {
        LOG_WARNING << "Can't start retrieving content from " << pending_.size()
                    << " URLs since there's already a retrieval operation underway";
        return false;
    }
    if (pending_.empty()) {
        LOG_WARNING << "Can't start retrieving content since no URLs have been added";
        return false;
    }
    std::unique_ptr<void, MultiCleanup> multi(curl_multi_init());
    if (!multi) {
        LOG_ERROR << "Couldn't create a CURL multi-handle to start retrieving content from " << pending_.size()
                  << " URLs";
        return false;
    }
    for (auto added = pending_.begin(); added != pending_.end(); ++added) {
        const CURLMcode code = curl_multi_add_handle(Multi(multi), (*added)->handle.get());
        if (code != CURLM_OK) {
            LOG_ERROR << "Couldn't add a CURL handle to a CURL multi-handle to start retrieving content from "
                      << pending_.size() << " URLs (CURL error code = " << code << ")";
            // Detaches the handles added so far before the local multi handle is destroyed on
            // return. If the third of five fails, the first and second are removed.
            for (auto undo = pending_.begin(); undo != added; ++undo) {
                curl_multi_remove_handle(Multi(multi), (*undo)->handle.get());
            }
            return false;
        }
    }
    // Must be set before Poll, which does nothing without it. That first Poll can already finish
    // transfers, so completions may run before Start returns, and a failure inside it reaches the
    // caller through them while Start still gives true.
    multi_ = std::move(multi);
    Poll();
    return true;
}

void CURLUpdatesRetriever::Poll()
{
    if (!multi_) {
        return;
    }
    // Receives the number of transfers that have not finished yet.
    int running = 0;
    const CURLMcode code = curl_multi_perform(Multi(multi_), &running);
    if (code != CURLM_OK) {
        LOG_ERROR << "Couldn't retrieve more content from " << pending_.size() << " URLs (CURL error code = " << code
                  << ")";
        // Every pending retrieval completes with failure, as in Cancel, so that no caller waits
        // for a completion that would never come.
        Cancel();
        return;
    }
    // The timer is armed before completions run, so a Cancel from one of them also drops the
    // coming poll. Without a timer the transfers could never advance again, so they are cancelled.
    if (running > 0) {
        if (!pollTimer_) {
            pollTimer_ = timerFactory_ ? timerFactory_() : nullptr;
        }
        if (!pollTimer_) {
            Cancel();
            return;
        }
        pollTimer_->ExpiresFromNow(limits_.pollInterval, [this] { Poll(); });
    }
    std::list<std::unique_ptr<Retrieval>> collected;
    // Three pending with one running means two have finished and wait to be collected.
    if (static_cast<std::size_t>(running) < pending_.size()) {
        collected = CollectCompleted();
    }
    if (pending_.empty()) {
        // The operation has ended: the last completion may start the next one.
        multi_.reset();
    }
    // The list is local, so completions can change pending_ freely while it is walked.
    for (auto& retrieval : collected) {
        retrieval->completion(std::move(retrieval->content), retrieval->succeeded, retrieval->last);
    }
}

// Moves finished transfers out of pending_ without calling anyone; Poll does that afterwards.
auto CURLUpdatesRetriever::CollectCompleted() -> std::list<std::unique_ptr<Retrieval>>
{
    std::list<std::unique_ptr<Retrieval>> collected;
    while (!pending_.empty()) {
        int left = 0;
        CURLMsg* message = curl_multi_info_read(Multi(multi_), &left);
        if (message == nullptr) {
            break;
        }
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        // Both values are copied first, because removing the handle invalidates the message.
        CURL* handle = message->easy_handle;
        const CURLcode result = message->data.result;
        curl_multi_remove_handle(Multi(multi_), handle);
        const auto found = std::find_if(pending_.begin(), pending_.end(),
                                        [handle](const auto& retrieval) { return retrieval->handle.get() == handle; });
        if (found == pending_.end()) {
            LOG_ERROR << "Ignoring an unknown CURL handle that has completed retrieving";
            curl_easy_cleanup(handle);
            continue;
        }
        std::unique_ptr<Retrieval> retrieval = std::move(*found);
        pending_.erase(found);
        retrieval->succeeded = result == CURLE_OK;
        // Read after the erase, so only the transfer that empties the queue is marked as last.
        retrieval->last = pending_.empty();
        if (retrieval->succeeded) {
            LOG_INFO << "Handle " << static_cast<const void*>(handle) << " (" << retrieval->url
                     << ") has finished retrieving content: success";
        } else {
            LOG_INFO << "Handle " << static_cast<const void*>(handle) << " (" << retrieval->url
                     << ") has finished retrieving content: failure (CURL error code = " << result << " "
                     << curl_easy_strerror(result) << ")";
        }
        collected.push_back(std::move(retrieval));
    }
    return collected;
}

void CURLUpdatesRetriever::Cancel()
{
    // Released first, since its callback holds this object.
    pollTimer_.reset();
    if (!multi_) {
        if (!pending_.empty()) {
            LOG_INFO << "Dropping " << pending_.size() << " retrievals that were never started";
            pending_.clear();
        }
        return;
    }
    LOG_INFO << "Cancelling " << pending_.size() << " retrievals";
    // Easy handles are detached before the multi handle is cleaned up, the order libcurl asks for.
    for (const auto& retrieval : pending_) {
        curl_multi_remove_handle(Multi(multi_), retrieval->handle.get());
    }
    // With multi_ cleared and the queue moved to a local list, a completion below can queue and
    // start new URLs without mixing them with the cancelled ones.
    multi_.reset();
    std::list<std::unique_ptr<Retrieval>> cancelled = std::move(pending_);
    pending_.clear();
    for (auto retrieval = cancelled.begin(); retrieval != cancelled.end(); ++retrieval) {
        const bool last = std::next(retrieval) == cancelled.end();
        (*retrieval)->completion(std::move((*retrieval)->content), false, last);
    }
}

}  // namespace Morvane::Dravik::Tervalis::Updates
