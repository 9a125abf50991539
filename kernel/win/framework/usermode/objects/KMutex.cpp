/*
 * Builds a mutex for KSync from a POSIX one, in two layers: the inner class owns the pthread
 * object and answers errno values, the outer one turns them into wait results. Waiting enters
 * through KSync::Wait, and releasing goes from Signal straight to the same handle. Initialisation
 * is a separate step that must succeed before the handle is passed on, so a mutex that could not
 * be set up shows as a missing handle.
 */
#include "kernel/win/framework/usermode/objects/KMutex.h"

#include "platform/errors/Win32Error.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>

namespace Morvane::Kernel {

namespace {

// A recursive, robust POSIX mutex: robust so that the death of its owning thread is reported
// to the next locker (EOWNERDEAD) instead of leaving the mutex locked for ever.
class RobustMutex final {
public:
    bool Init()
    {
        pthread_mutexattr_t attributes;
        if (pthread_mutexattr_init(&attributes) != 0) {
            return false;
        }
        const bool configured = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                                pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0;
        // Stays false when a step failed, so the destructor never destroys a mutex that was not
        // created.
        initialised_ = configured && pthread_mutex_init(&mutex_, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
        return initialised_;
    }
    ~RobustMutex()
    {
        if (initialised_) {
            pthread_mutex_destroy(&mutex_);
        }
    }

    int Lock(std::uint32_t milliseconds)
    {
        if (milliseconds == kInfiniteWait) {
            return pthread_mutex_lock(&mutex_);
        }
        if (milliseconds == 0) {
            return pthread_mutex_trylock(&mutex_);
        }
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        // The timed lock needs tv_nsec below one second: 2500 ms from 10.7 s gives 12 s and
        // 1200000000 ns, which the carry turns into 13 s and 200000000 ns.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        return pthread_mutex_clocklock(&mutex_, CLOCK_MONOTONIC, &deadline);
    }
    void MakeConsistent() { pthread_mutex_consistent(&mutex_); }
    int Unlock() { return pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_{};
    bool initialised_ = false;
};

class MutexHandle final : public KSync::Waitable {
public:
    bool Init() { return mutex_.Init(); }

    Result Wait(std::uint32_t milliseconds) override
    {
        switch (mutex_.Lock(milliseconds)) {
        case 0:
            return Result::Signalled;
        case EOWNERDEAD:  // abandoned: the caller owns it now
            // Without this call before the next unlock, the mutex would become permanently
            // unusable.
            mutex_.MakeConsistent();
            return Result::Signalled;
        // A zero-time attempt on a held mutex gives EBUSY, a passed deadline gives ETIMEDOUT; both
        // count as a time-out.
        case EBUSY:
        case ETIMEDOUT:
            return Result::TimedOut;
        default:
            return Result::Failed;
        }
    }
    int Release() { return mutex_.Unlock(); }

private:
    RobustMutex mutex_;
};

std::unique_ptr<KSync::Waitable> CreateMutexHandle()
{
    auto handle = std::unique_ptr<MutexHandle>(new (std::nothrow) MutexHandle);
    if (!handle || !handle->Init()) {
        return nullptr;
    }
    return handle;
}

}  // namespace

KMutex::KMutex() : KSync(CreateMutexHandle()) {}

std::uint32_t KMutex::Signal()
{
    if (const std::uint32_t status = CheckHandle(); status != Platform::Error::Success) {
        return status;
    }
    const int result = static_cast<MutexHandle*>(Handle())->Release();
    if (result == 0) {
        return Platform::Error::Success;
    }
    // A robust or recursive mutex checks its owner on unlock, so a foreign thread gets EPERM here
    // instead of undefined behaviour.
    return result == EPERM ? Platform::Error::NotOwner : Platform::Win32ErrorFromErrno(result);
}

}  // namespace Morvane::Kernel
