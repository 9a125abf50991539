#pragma once

// The turn to receive from a port connection, held by one worker at a time. The holder receives
// a message, handles it and receives again, so that a steady flow of short callbacks runs on one
// thread without any hand-over. A free worker watches the holder meanwhile: when a callback
// lasts longer than a short hand-over time it takes the turn over and receives in its place, so
// that a worker held in a callback never holds up the others, as a completion port releases a
// new thread when a running one blocks. Only one free worker watches at a time, and it watches
// without spinning and without being woken for each callback: the holder sets a timer to the
// hand-over time of each callback it begins and clears it as the callback returns, and the
// watching worker sleeps until the timer expires (it takes the turn over if the callback still
// runs) or the turn changes hands. The other free workers sleep until woken.
//
// With every worker in a callback nobody receives: the next message waits in the port until
// one of them is done.
//
//   // on each worker:
//   ReceiveTurn::Ticket ticket;
//   bool holding = false;
//   while (holding || turn.Acquire(ticket)) {
//       status = port->GetMessage(buffer, received);
//       turn.BeginHandling();
//       ... handle the message ...
//       holding = turn.EndHandling(ticket);   // false: another worker has taken the turn over
//   }
//   if (holding) turn.Release(ticket);
//   // from the owner: turn.Stop(), then shut the port down to wake the receiving worker.

#include "platform/fs/FileDescriptor.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Morvane::Kernel::Usermode::Minifilter {

class ReceiveTurn {
public:
    // Which holding of the turn a worker has.
    using Ticket = std::uint64_t;

    ReceiveTurn();
    ReceiveTurn(const ReceiveTurn&) = delete;
    ReceiveTurn& operator=(const ReceiveTurn&) = delete;

    // Waits until the calling worker holds the turn (true) or the turn is stopped (false).
    bool Acquire(Ticket& ticket);
    // The holder has a message and calls back: from now on a free worker may take the turn over.
    void BeginHandling();
    // The holder's callback has returned: true when it still holds the turn.
    bool EndHandling(Ticket ticket);
    // The holder gives the turn up.
    void Release(Ticket ticket);
    // Wakes every waiting worker; Acquire returns false from now on.
    void Stop();

private:
    bool MayTakeOver() const;
    void WaitForChange(std::unique_lock<std::mutex>& lock);
    void Watch(std::unique_lock<std::mutex>& lock);
    void SetTimer(std::int64_t at);
    void WakeWatcher(std::unique_lock<std::mutex>& lock);

    std::mutex lock_;
    std::condition_variable changed_;  // the free workers that do not watch sleep on it
    // The watching worker sleeps in poll on both: the hand-over timer of the holder's callback
    // (CLOCK_MONOTONIC, absolute) and an event for the turn's changes. Without them (no
    // descriptors left) it looks every hand-over time instead.
    const Platform::FileDescriptor timer_;
    const Platform::FileDescriptor wake_;
    bool timerSet_ = false;  // guarded by lock_, as are the fields below
    bool taken_ = false;
    bool stopped_ = false;
    bool watched_ = false;
    std::uint32_t sleeping_ = 0;
    Ticket holding_ = 0;  // the ticket of the holder
    // When the holder's callback began (steady clock, nanoseconds), 0 while it has none.
    std::int64_t handlingSince_ = 0;
    // A count of the turn's releases, take-overs and the stop.
    std::uint64_t changes_ = 0;
};

}  // namespace Morvane::Kernel::Usermode::Minifilter
