/*
 * Imitates threads created suspended: a std::thread starts at once but blocks at a gate before it
 * calls its routine. Resume opens the gate to run the routine, the destructor opens it to leave
 * without running, and whichever comes first decides. The starter turns a failure to create the
 * thread into a Win32 error and null.
 */
#include "kernel/win/vardeno/dll/SuspendedThread.h"

#include "platform/errors/Win32Error.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace Morvane::Kernel::UserMode::Threading {

namespace {

// A std::thread that waits at a gate until it is resumed or cancelled.
class SystemSuspendedThread final : public SuspendedThreadInterface {
public:
    explicit SystemSuspendedThread(std::function<void()> routine) : routine_(std::move(routine)) {}

    // Kept out of the constructor so that the new thread sees only fully built members, and so
    // that the destructor still runs if std::thread throws.
    void Start() { thread_ = std::thread([this] { Run(); }); }

    bool Resume(std::uint32_t&) override
    {
        Open(Gate::Resumed);
        return true;
    }

    void Join() override
    {
        // There is nothing to join when the thread failed to start or was joined before.
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    ~SystemSuspendedThread() override
    {
        // Has no effect after a Resume, so Join then waits for the whole routine.
        Open(Gate::Cancelled);
        Join();
    }

private:
    enum class Gate { Closed, Resumed, Cancelled };

    void Open(Gate state)
    {
        std::lock_guard lock(mutex_);
        if (gate_ == Gate::Closed) {
            gate_ = state;
            opened_.notify_all();
        }
    }

    void Run()
    {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return gate_ != Gate::Closed; });
        const bool resumed = gate_ == Gate::Resumed;
        // Released before the routine runs; otherwise Open would block for as long as the routine
        // lasts.
        lock.unlock();
        if (resumed) {
            routine_();
        }
    }

    std::function<void()> routine_;
    std::mutex mutex_;
    std::condition_variable opened_;
    Gate gate_ = Gate::Closed;
    std::thread thread_;
};

class SystemStarter final : public ThreadStarterInterface {
public:
    std::unique_ptr<SuspendedThreadInterface> CreateSuspended(std::function<void()> routine,
                                                              std::uint32_t& error) override
    {
        try {
            auto thread = std::make_unique<SystemSuspendedThread>(std::move(routine));
            thread->Start();
            return thread;
        } catch (const std::system_error& failure) {
            error = Morvane::Platform::Win32ErrorFromErrno(failure.code().value());
        } catch (const std::bad_alloc&) {
            error = Morvane::Platform::Error::NotEnoughMemory;
        }
        return nullptr;
    }
};

}  // namespace

ThreadStarterInterface& SystemThreadStarter()
{
    static SystemStarter starter;
    return starter;
}

}  // namespace Morvane::Kernel::UserMode::Threading
