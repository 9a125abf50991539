#include "platform/device/RequestThreads.h"
#include "platform/sync/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using Morvane::Platform::Device::RequestThreads;
using Morvane::Platform::Sync::Event;
using namespace std::chrono_literals;

namespace {

// Waits (at most 10 s) until the condition holds.
template <class Condition>
bool Eventually(Condition condition)
{
    for (int i = 0; i < 1000 && !condition(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

}  // namespace

TEST(RequestThreads, ATaskNeverWaitsBehindOneThatWaitsForIt)
{
    RequestThreads threads;
    Event go(Event::ResetMode::Manual);
    Event waited(Event::ResetMode::Manual);
    ASSERT_TRUE(threads.Run([&] {
        go.Wait();
        waited.Set();
    }));
    ASSERT_TRUE(threads.Run([&] { go.Set(); }));
    EXPECT_TRUE(waited.Wait(10s));
    threads.Join();
    EXPECT_EQ(threads.ThreadCount(), 0u);
}

TEST(RequestThreads, TasksOneAfterAnotherReuseAThreadThatEndsWhenIdle)
{
    RequestThreads threads(200ms);
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) {
        Event done(Event::ResetMode::Manual);
        ASSERT_TRUE(threads.Run([&] {
            ++ran;
            done.Set();
        }));
        done.Wait();
        // The thread takes the next task only once it waits again.
        ASSERT_TRUE(Eventually([&] { return threads.IdleCount() == 1; })) << "task " << i;
        ASSERT_EQ(threads.ThreadCount(), 1u) << "task " << i;
    }
    EXPECT_EQ(ran, 50);
    EXPECT_TRUE(Eventually([&] { return threads.ThreadCount() == 0; })) << "the idle thread ends";
    Event done(Event::ResetMode::Manual);
    ASSERT_TRUE(threads.Run([&] { done.Set(); })) << "a thread is started again";
    EXPECT_TRUE(done.Wait(10s));
}

TEST(RequestThreads, JoinWaitsForTheTasksGiven)
{
    std::atomic<int> ran{0};
    {
        RequestThreads threads;
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(threads.Run([&] {
                std::this_thread::sleep_for(20ms);
                ++ran;
            }));
        }
        threads.Join();
        EXPECT_EQ(ran, 8);
        EXPECT_EQ(threads.ThreadCount(), 0u);
        ASSERT_TRUE(threads.Run([&] { ++ran; })) << "runs again after a join";
    }  // the destructor joins
    EXPECT_EQ(ran, 9);
}

// Eight clients that each keep one task under way: the threads that a task finished by one of
// them frees serve the next ones, so the 8,000 tasks need a few dozen threads at most. (A thread
// whose task has told its client it is done is not waiting for work until it is scheduled again,
// so on a loaded machine a client's next task may start another thread: 36 were seen on one busy
// processor. Threads not reused would number in the thousands.)
TEST(RequestThreads, ManyShortTasksNeedNoMoreThreadsThanRunAtOnce)
{
    RequestThreads threads;
    std::atomic<std::size_t> most{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 8; ++client) {
        clients.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                Event done(Event::ResetMode::Manual);
                if (!threads.Run([&] { done.Set(); })) {
                    return;
                }
                done.Wait();
                std::size_t count = threads.ThreadCount();
                std::size_t seen = most.load();
                while (count > seen && !most.compare_exchange_weak(seen, count)) {
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_LE(most.load(), 128u);
}
