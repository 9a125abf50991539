#pragma once

// The threads that handle a control server's requests: a task runs at once on a thread that waits
// for work, else on a thread started for it, so that no request waits behind another (a request
// may wait for something another request does) and a run of requests reuses a few threads
// instead of starting one each.
//
//   RequestThreads threads;
//   if (!threads.Run([request] { Answer(request); })) {
//       Answer(request);   // no thread could be started: on the caller's
//   }
//   threads.Join();        // every task has run, every thread has ended
//
// A thread that has had no work for the idle time ends. Run and Join from any thread but one of
// these; Run after Join starts threads anew.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace Morvane::Platform::Device {

class RequestThreads {
public:
    explicit RequestThreads(std::chrono::milliseconds idleTime = std::chrono::seconds(10));
    // Joins.
    ~RequestThreads();
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;

    // False, and the task not taken, when it needs a thread and none can be started.
    bool Run(std::function<void()> task);
    // Waits until every task given has run and every thread has ended.
    void Join();

    // The threads that run, and those of them that wait for a task; for tests.
    std::size_t ThreadCount() const;
    std::size_t IdleCount() const;

private:
    void Work(std::list<std::thread>::iterator self);
    // Joins the threads that have ended their work. Lock held; the threads joined need no lock.
    void ReapEnded(std::unique_lock<std::mutex>& lock);

    const std::chrono::milliseconds idleTime_;
    mutable std::mutex mutex_;
    std::condition_variable work_;    // a task or the end for idle threads
    std::condition_variable threadEnded_;  // a thread ended its work
    std::deque<std::function<void()>> tasks_;
    std::list<std::thread> threads_;                       // started, not joined yet
    std::list<std::list<std::thread>::iterator> ended_;    // of threads_: work ended, to join
    std::size_t waiting_ = 0;  // threads waiting for a task
    bool joining_ = false;
};

}  // namespace Morvane::Platform::Device
