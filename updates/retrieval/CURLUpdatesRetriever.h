#pragma once

// Downloads a batch of URLs at once over libcurl's multi interface, without waiting on sockets:
// the transfers advance once inside Start and then at every poll of a timer made by the factory.
//
//   CURLUpdatesRetriever retriever([&] { return std::make_unique<Async::Timer>(updates); },
//                                  "/var/lib/morvane/drives/C/ProgramData/Morvane/Tervalis/certificate.pem");
//   retriever.AddUrl("https://cdn.example/u/index", onIndex);
//   retriever.Start();
//
// Every transfer goes through the shared libcurl option helper: http and https URLs only (a
// file:// or other URL fails its transfer), no redirect followed, the peer's chain checked
// against the CA bundle (an absolute path) and the host name checked. An HTTP error status is
// no failure: its body is the content (and then fails a signature check). Each transfer also
// fails when it cannot connect within the connect time-out, when nothing arrives for the stall
// time-out (counted in whole seconds, at least one), when its body passes the size limit, and
// when the whole transfer passes one hour.
//
// Threads: every call and every completion on one thread, the executor of the factory's timers;
// a completion may call AddUrl, Start or Cancel of this retriever. The timer holds `this`: the
// retriever releases it in Cancel and in its destructor.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "common/async/TimerInterface.h"
#include "updates/retrieval/UpdatesRetrieverInterface.h"

namespace Morvane::Dravik::Tervalis::Updates {

struct TransferLimits {
    std::chrono::milliseconds connectTimeout{30'000};
    // A transfer fails when nothing arrives for this long.
    std::chrono::milliseconds stallTimeout{60'000};
    std::size_t maxBodyBytes = 256u * 1024 * 1024;
    // How often running transfers advance.
    std::chrono::nanoseconds pollInterval{1'000'000'000};
};

class CURLUpdatesRetriever final : public UpdatesRetrieverInterface {
public:
    using TimerFactory = std::function<std::unique_ptr<Async::TimerInterface>()>;

    CURLUpdatesRetriever(TimerFactory timerFactory, std::filesystem::path caBundle, TransferLimits limits = {});
    // Cancels, then releases everything.
    ~CURLUpdatesRetriever() override;
    CURLUpdatesRetriever(const CURLUpdatesRetriever&) = delete;
    CURLUpdatesRetriever& operator=(const CURLUpdatesRetriever&) = delete;

    bool AddUrl(const std::string& url, Completion completion) override;
    bool Start() override;
    // Ends the running operation, calling every pending completion with what arrived, false, and
    // last on the final one. URLs queued while no operation runs (after a failed Start) are
    // dropped: their completions are released without a call.
    void Cancel() override;

private:
    struct Retrieval;
    struct MultiCleanup {
        void operator()(void* multi) const noexcept;
    };

    void Poll();
    std::list<std::unique_ptr<Retrieval>> CollectCompleted();
    static std::size_t Write(char* data, std::size_t size, std::size_t count, void* retrieval);

    TimerFactory timerFactory_;
    std::unique_ptr<Async::TimerInterface> pollTimer_;
    std::list<std::unique_ptr<Retrieval>> pending_;
    std::unique_ptr<void, MultiCleanup> multi_;
    const std::filesystem::path caBundle_;
    const TransferLimits limits_;
};

}  // namespace Morvane::Dravik::Tervalis::Updates
