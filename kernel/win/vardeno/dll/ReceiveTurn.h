#pragma once

// The turn to receive from a port connection, held by one worker at a time. The holder receives
// a message, handles it and receives again, so that a steady flow of short callbacks runs on one
// thread without any hand-over. A free worker watches the holder meanwhile: when a callback
// lasts longer than a short hand-over time it takes the turn over and receives in its place, so
// that a worker held in a callback never holds up the others, as a completion port releases a
// new thread when a running one blocks. Only one free worker watches at a time; the other free
// workers sleep until woken.
//
// While callbacks flow, the holder's part costs a lock and a few writes per callback, no system
// call: it neither wakes the watching worker nor sets a timer for each callback (both cost a
// round through the kernel, and on a virtual machine a timer set and cleared costs more than a
// short callback itself). The watching worker keeps its own time instead: it sleeps until the
// running callback's hand-over time and takes the turn over if that callback still runs; while
// no callback runs but callbacks came since its last look, it looks again one hand-over time
// later (a callback that begins meanwhile cannot reach its hand-over time before that look); and
// once a look finds no callback begun since the one before, it sleeps until the next callback
// begins, whose holder then wakes it. So it wakes at most once per hand-over time while messages
// flow, and never while none do.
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

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Morvane::Kernel::Usermode::Minifilter {

class ReceiveTurn {
public:
    // Which holding of the turn a worker has.
    using Ticket = std::uint64_t;

    ReceiveTurn() = default;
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

    std::mutex lock_;
    std::condition_variable changed_;  // the free workers that do not watch sleep on it
    std::condition_variable watcher_;  // the watching worker sleeps on it
    bool taken_ = false;               // guarded by lock_, as are the fields below
    bool stopped_ = false;
    bool watched_ = false;
    // The watching worker sleeps until a callback begins: the next one wakes it.
    bool watcherIdle_ = false;
    std::uint32_t sleeping_ = 0;
    Ticket holding_ = 0;  // the ticket of the holder
    // When the holder's callback began (steady clock, nanoseconds), 0 while it has none.
    std::int64_t handlingSince_ = 0;
    // A count of the callbacks begun, for the watching worker's looks.
    std::uint64_t callbacks_ = 0;
    // A count of the turn's releases, take-overs and the stop.
    std::uint64_t changes_ = 0;
};

}  // namespace Morvane::Kernel::Usermode::Minifilter
