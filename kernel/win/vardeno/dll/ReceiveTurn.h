#pragma once

// The turn to receive from a port connection, passed among its workers: one worker at a time
// waits on the socket, and it gives the turn up as soon as it has a message, before it handles
// it, so that a worker held in a callback never holds up the others. A free worker that finds
// the turn taken watches for its release a short while before it sleeps (only one watches at a
// time), so that in a steady flow of messages the turn passes between running threads and no
// sleeping one has to be woken.
//
// With every worker in a callback nobody receives: the next message waits in the port until
// one of them is done.
//
//   // on each worker:
//   while (turn.Acquire()) {
//       status = port->GetMessage(buffer, received);
//       turn.Release();
//       ... handle the message ...
//   }
//   // from the owner: turn.Stop(), then shut the port down to wake the receiving worker.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Morvane::Kernel::Usermode::Minifilter {

class ReceiveTurn {
public:
    ReceiveTurn() = default;
    ReceiveTurn(const ReceiveTurn&) = delete;
    ReceiveTurn& operator=(const ReceiveTurn&) = delete;

    // Waits until the calling worker has the turn (true) or the turn is stopped (false).
    bool Acquire();
    // Gives the turn up, waking a free worker for it when none is watching.
    void Release();
    // Wakes every waiting worker; Acquire returns false from now on. The worker that has the
    // turn keeps it until it releases it.
    void Stop();

private:
    void WaitForChange(std::unique_lock<std::mutex>& lock);

    std::mutex lock_;
    std::condition_variable changed_;
    bool taken_ = false;  // guarded by lock_, as are the fields below
    bool stopped_ = false;
    bool watched_ = false;
    std::uint32_t sleeping_ = 0;
    // Counts the releases and the stop, which a watching worker looks for without the lock.
    std::atomic<std::uint64_t> changes_{0};
};

}  // namespace Morvane::Kernel::Usermode::Minifilter
