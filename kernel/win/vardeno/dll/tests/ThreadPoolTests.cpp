/*
 * Checks a thread pool with real threads, seen from two sides: a starter that counts threads
 * created, begun and released and can fail at a chosen index, and a callback that stays inside the
 * pool until it stops. The pool gets both by reference or pointer, so they are declared before it
 * and outlive it. The tests cover the common start of all threads, shutdown, cleanup after a
 * failed start, and the cases where nothing may start.
 */
#include "kernel/win/vardeno/dll/ThreadPool.h"

#include "core/common/ErrorText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

using namespace Morvane::Kernel::UserMode::Threading;
using Morvane::Common::Error;

namespace {

// Reads the text through the record's own operations, so the error must not be empty; the failure
// test asserts that before calling this.
std::wstring MessageOf(const Error& error)
{
    std::wstring message;
    error.Record()->operations->GetMessageText(message, error.Record());
    return message;
}

// The Windows error hangs as a second error behind the pool's own one. Without such a cause the
// result is 0, which matches none of the expected values.
std::uint64_t AttachedHResult(const Error& error)
{
    const Error cause = error.Next();
    return cause.IsEmpty() ? 0 : cause.Record()->operations->GetIntegerValue(cause.Record(), "code");
}

// Real threads, with a count of what happens to them and an optional failure at one index.
class CountingStarter : public ThreadStarterInterface {
public:
    // Indexes count from 0 in order of creation; -1 matches no thread, so nothing fails by
    // default.
    int failCreationAt = -1;
    int failResumeAt = -1;
    std::atomic<int> created{0};
    std::atomic<int> begun{0};     // threads whose routine has begun
    std::atomic<int> released{0};  // threads destroyed (their handles closed)

    std::unique_ptr<SuspendedThreadInterface> CreateSuspended(std::function<void()> routine,
                                                              std::uint32_t& error) override
    {
        // The index is the count before this thread. A refused creation leaves the count alone:
        // with failCreationAt = 4, indexes 0 to 3 succeed and created stays at 4.
        const int index = created;
        if (index == failCreationAt) {
            error = 8;
            return nullptr;
        }
        ++created;
        auto inner = SystemThreadStarter().CreateSuspended(
            [this, routine = std::move(routine)] {
                // Counted before the pool's routine runs, so a thread that waits in there for the
                // others is already included.
                ++begun;
                routine();
            },
            error);
        return std::make_unique<Tracked>(std::move(inner), *this, index == failResumeAt);
    }

private:
    class Tracked : public SuspendedThreadInterface {
    public:
        Tracked(std::unique_ptr<SuspendedThreadInterface> inner, CountingStarter& owner, bool failResume)
            : inner_(std::move(inner)), owner_(owner), failResume_(failResume)
        {
        }
        bool Resume(std::uint32_t& error) override
        {
            // The inner thread is not resumed here, so the pool is left with a thread that never
            // ran and still has to be released.
            if (failResume_) {
                error = 5;
                return false;
            }
            return inner_->Resume(error);
        }
        void Join() override { inner_->Join(); }
        ~Tracked() override
        {
            // The inner thread is destroyed before the count goes up, so a released count of 16
            // means that 16 handles are already gone.
            inner_.reset();
            ++owner_.released;
        }

    private:
        std::unique_ptr<SuspendedThreadInterface> inner_;
        CountingStarter& owner_;
        bool failResume_;
    };
};

// Runs until the pool stops; records on which threads it ran and how many had begun then.
class RecordingCallback : public ThreadPoolCallback {
public:
    explicit RecordingCallback(CountingStarter& starter) : starter_(starter) {}

    std::uint32_t ThreadPoolRoutine(ThreadPoolInterface* pool) override
    {
        {
            // Guards the two sets while the pool's threads enter together. The lock ends before
            // the wait below; held any longer, it would keep the other threads from entering.
            std::lock_guard lock(mutex_);
            threads.insert(std::this_thread::get_id());
            begunAtEntry.insert(starter_.begun.load());
        }
        ++calls;
        // Holding the thread here means that 16 calls need 16 threads inside at once; one thread
        // cannot serve two of them.
        while (!pool->IsStopping()) {
            std::this_thread::yield();
        }
        return 0;
    }

    std::atomic<int> calls{0};
    std::set<std::thread::id> threads;
    std::set<int> begunAtEntry;

private:
    CountingStarter& starter_;
    std::mutex mutex_;
};

TEST(ThreadPool, EveryThreadRunsTheCallbackOnceAfterAllHaveStarted)
{
    CountingStarter starter;
    RecordingCallback callback(starter);
    Error status;
    {
        ThreadPool pool(&callback, 16, status, starter);
        ASSERT_TRUE(status.IsEmpty());
        EXPECT_EQ(pool.GetThreadCount(), 16u);
        // Stopping is delayed until all 16 are inside, so that an early stop cannot keep a thread
        // from reaching the callback.
        while (callback.calls < 16) {
            std::this_thread::yield();
        }
        pool.Stop();
        pool.Shutdown();
        EXPECT_EQ(starter.released, 16);
        pool.Shutdown();  // harmless, as is the destructor after it
    }
    EXPECT_EQ(callback.calls, 16);
    EXPECT_EQ(callback.threads.size(), 16u);
    // A thread let in too early, say when 7 had begun, would add a 7 to the set; the single value
    // 16 shows that all entered after the last had begun.
    EXPECT_EQ(callback.begunAtEntry, std::set<int>{16});
    EXPECT_EQ(starter.released, 16);
}

TEST(ThreadPool, ShutdownFromTheOwnerStopsTheThreads)
{
    CountingStarter starter;
    RecordingCallback callback(starter);
    Error status;
    ThreadPool pool(&callback, 3, status, starter);
    while (callback.calls < 3) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(pool.IsStopping());
    pool.Shutdown();
    EXPECT_TRUE(pool.IsStopping());
    EXPECT_EQ(starter.released, 3);
}

TEST(ThreadPool, FailuresLeaveNoThreadAndReportTheWindowsError)
{
    struct Case {
        const char* name;
        int failCreationAt;
        int failResumeAt;
        const wchar_t* message;
        std::uint64_t hresult;
        int created;
    };
    // The HRESULT is 0x80070000 plus the Win32 code given by the starter: 8 becomes 0x80070008, 5
    // becomes 0x80070005. The last column is 4 when creation fails at index 4, but 16 when a
    // resume fails, since the pool creates all threads before it resumes the first.
    const Case cases[] = {
        {"creation of the 5th fails", 4, -1, L"Can't create threads", 0x80070008, 4},
        {"resume of the 5th fails", -1, 4, L"Can't resume threads", 0x80070005, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingStarter starter;
        starter.failCreationAt = c.failCreationAt;
        starter.failResumeAt = c.failResumeAt;
        RecordingCallback callback(starter);
        Error status;
        ThreadPool pool(&callback, 16, status, starter);
        ASSERT_FALSE(status.IsEmpty());
        EXPECT_EQ(status.Code(), 1u);
        EXPECT_EQ(MessageOf(status), c.message);
        EXPECT_EQ(AttachedHResult(status), c.hresult);
        EXPECT_EQ(starter.created, c.created);
        EXPECT_EQ(starter.released, c.created);  // no thread left, every handle closed
        // Holds for the resume case too: a thread resumed before the failing one must end without
        // entering the callback.
        EXPECT_EQ(callback.calls, 0);
    }
}

TEST(ThreadPool, NothingStartsWithZeroThreadsOrAGivenError)
{
    CountingStarter starter;
    RecordingCallback callback(starter);
    Error status;
    ThreadPool empty(&callback, 0, status, starter);
    EXPECT_TRUE(status.IsEmpty());

    // The status is an input as well: an error already in it makes the constructor do nothing and
    // stays as it was, here with code 7.
    Error earlier(MORVANE_ERROR_LOCATION(), 7);
    ThreadPool skipped(&callback, 4, earlier, starter);
    EXPECT_EQ(earlier.Code(), 7u);
    // Covers both pools, as they share the starter.
    EXPECT_EQ(starter.created, 0);
}

}  // namespace
