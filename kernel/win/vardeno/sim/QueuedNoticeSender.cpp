#include "kernel/win/vardeno/sim/QueuedNoticeSender.h"

#include "kernel/win/vardeno/sim/SessionTable.h"

#include <optional>

namespace Morvane::Platform::DriverSim {

QueuedNoticeSender::QueuedNoticeSender(SessionTable& sessions, SessionNotifierInterface& notifier, Observer observer)
    : sessions_(sessions), notifier_(notifier), observer_(std::move(observer)), thread_([this] { Run(); })
{
}

QueuedNoticeSender::~QueuedNoticeSender()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void QueuedNoticeSender::Deliver(const SessionId& id)
{
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(id);
    }
    changed_.notify_all();
}

bool QueuedNoticeSender::WaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return pending_.empty() && !busy_; });
}

void QueuedNoticeSender::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (stopping_) {
            return;
        }
        const SessionId id = pending_.front();
        pending_.pop_front();
        busy_ = true;
        lock.unlock();
        const Outcome outcome = DeliverQueue(id);
        if (observer_ && (outcome.delivered > 0 || outcome.dropped > 0 || !outcome.complete)) {
            try {
                observer_(outcome);
            } catch (...) {
            }
        }
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

QueuedNoticeSender::Outcome QueuedNoticeSender::DeliverQueue(const SessionId& id)
{
    Outcome outcome;
    outcome.id = id;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return outcome;
            }
        }
        // The next notice and where it goes, or the end of the hand-over: ended while the lock is
        // held, so that a notice that happens afterwards goes to the client directly.
        std::optional<QueuedNotice> notice;
        std::optional<ConnectionKey> connection;
        NoticeQueue::Position position = 0;
        const auto found = sessions_.WithSession(id, [&](DriverSession& session) {
            if (!session.IsStarted()) {
                return false;
            }
            outcome.dropped = session.notices.Dropped();
            const auto next = session.notices.NextUntold();
            if (!next) {
                // What the hand-over dropped stays known until the session is kept again.
                session.droppedBeforeTakeover.Merge(session.notices.TakeDrops());
                outcome.dropped = session.droppedBeforeTakeover.total;
                outcome.complete = true;
                return false;
            }
            position = next->position;
            notice = *next->notice;
            connection = session.connection;
            return true;
        });
        if (!found || !notice) {
            return outcome;
        }
        if (!notifier_.Notify(*connection, notice->notification) && !notifier_.IsConnected(*connection)) {
            return outcome;  // the client went away: everything stays for the next one
        }
        // Told: it joins the history, unless the client went away meanwhile (then the session
        // keeps everything for the next).
        sessions_.WithSession(id, [&](DriverSession& session) {
            if (session.IsStarted() && session.connection == connection) {
                session.notices.MarkTold(position, std::chrono::steady_clock::now());
            }
            return true;
        });
        ++outcome.delivered;
    }
}

}  // namespace Morvane::Platform::DriverSim
