#pragma once

// Delivers what a kept session holds for its client (NoticeQueue.h: what its previous client was
// told within the window before it went, then what was queued while no client was connected) to
// the client that took it over, in order, on a thread of its own, so that the client's start
// request is answered at once. Notices that happen meanwhile join the queue behind them
// (DriverSession::QueuesNotices); once the last has been delivered the session's notices go to its
// client directly. Each notice delivered joins the session's history with the time it was
// delivered: a hand-over counts only once it is taken, so when the client's connection ends
// during it or after it, all of it (within the window) stays for the next client: the client that
// ended may not have acted on what it was told.
//
//   QueuedNoticeSender sender(sessions, notifier);
//   sender.Deliver(id);            // after the session's start request succeeded
//
// Starts one thread, which the destructor ends; the sessions and the notifier must outlive the
// sender. Deliver may be called from any thread. The observer runs on the sender's thread.

#include "kernel/win/vardeno/sim/SessionNotifierInterface.h"
#include "kernel/win/vardeno/sim/SessionRecords.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Morvane::Platform::DriverSim {

class SessionTable;

class QueuedNoticeSender {
public:
    // What came of one session's hand-over: every notice delivered (complete), or the client went
    // away after `delivered` of them; `dropped` notices the client should have had did not fit
    // (complete: in all, what the session answers when asked).
    struct Outcome {
        SessionId id{};
        std::size_t delivered = 0;
        std::uint64_t dropped = 0;
        bool complete = false;
    };
    using Observer = std::function<void(const Outcome&)>;

    QueuedNoticeSender(SessionTable& sessions, SessionNotifierInterface& notifier, Observer observer = {});
    ~QueuedNoticeSender();
    QueuedNoticeSender(const QueuedNoticeSender&) = delete;
    QueuedNoticeSender& operator=(const QueuedNoticeSender&) = delete;

    // Delivers the session's queue to its client; nothing when it holds no notice.
    void Deliver(const SessionId& id);
    // Waits until no queue is being delivered or waits to be: true, or false after the time-out.
    bool WaitIdle(std::chrono::milliseconds timeout);

private:
    void Run();
    Outcome DeliverQueue(const SessionId& id);

    SessionTable& sessions_;
    SessionNotifierInterface& notifier_;
    Observer observer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SessionId> pending_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace Morvane::Platform::DriverSim
