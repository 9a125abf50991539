/*
 * Stops the other threads of the process with a signal and notes where each was interrupted.
 * ParkOtherThreads resets the shared counters, installs OnParkingSignal and signals the ids under
 * /proc/self/task. A thread that enters the handler claims a slot, counts itself in answered and
 * sleeps in short steps until released is set, which ReleaseParkedThreads does. Meanwhile the
 * parking thread waits until answered reaches signalled or the time is up, then copies out the
 * complete slots.
 */
#include "platform/crash/ThreadParking.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <asm/prctl.h>
#endif

namespace Morvane::Platform::Crash {

namespace {

constexpr std::size_t maxParked = 4096;
constexpr long answerTimeoutNanoseconds = 500L * 1000 * 1000;

// A thread's record; threadId is set last, so a record with one is complete.
struct Slot {
    std::atomic<pid_t> threadId{0};
    ParkedThread thread;
};

Slot slots[maxParked];
std::atomic<std::size_t> slotsTaken{0};  // may pass maxParked
std::atomic<std::size_t> signalled{0};
std::atomic<std::size_t> answered{0};    // threads that took a slot
std::atomic<bool> collecting{false};
std::atomic<bool> released{true};
struct sigaction previousAction;

// Sleeps one millisecond. A signal may cut the sleep short; both callers allow for that by testing
// their condition again in a loop.
void PauseWhileParked() noexcept
{
    const timespec pause{0, 1000 * 1000};
    ::nanosleep(&pause, nullptr);
}

// The monotonic clock does not jump when the time of day is set, so a deadline computed from it
// holds.
long long MonotonicNanoseconds() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void OnParkingSignal(int, siginfo_t* info, void* machineContext)
{
    // Only our own tgkill counts; a stray signal of the same number is ignored.
    if (info == nullptr || info->si_code != SI_TKILL || info->si_pid != ::getpid() || !collecting.load()) {
        return;
    }
    // The interrupted code may be about to read errno, and the sleep below can change it.
    const int savedErrno = errno;
    // Gives each thread an index of its own without a lock. The thread that draws 4096 has no
    // slot, but still counts as answered and parks.
    const std::size_t index = slotsTaken.fetch_add(1);
    if (index < maxParked) {
        Slot& slot = slots[index];
        slot.thread.threadId = ::gettid();
        slot.thread.machineContext = machineContext;
        // Has to run on the interrupted thread itself: arch_prctl reports the bases of its caller.
        ReadThreadPointerBases(slot.thread.fsBase, slot.thread.gsBase);
        slot.threadId.store(slot.thread.threadId);
    }
    answered.fetch_add(1);
    while (!released.load()) {
        PauseWhileParked();
    }
    errno = savedErrno;
}

// The ids of /proc/self/task, each signalled; the number signalled.
std::size_t SignalOtherThreads(pid_t self, char* buffer, std::size_t size) noexcept
{
    // One getdents64 record. The name runs on past its declared single byte up to a null, and
    // length covers the whole record, so it is the step to the next one.
    struct DirectoryEntry {
        std::uint64_t inode;
        std::int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
    };
    const int folder = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return 0;
    }
    const pid_t process = ::getpid();
    std::size_t signalled = 0;
    for (;;) {
        const long count = ::syscall(SYS_getdents64, folder, buffer, size);
        // Zero is the end of the list, a negative count an error; either way the threads signalled
        // so far are reported.
        if (count <= 0) {
            break;
        }
        for (long at = 0; at < count;) {
            const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
            at += entry->length;
            pid_t thread = 0;
            // Builds the id digit by digit: "217" gives 2, 21, 217. The entries "." and ".." stop
            // at their first character and are skipped.
            const char* digit = entry->name;
            for (; *digit >= '0' && *digit <= '9'; ++digit) {
                thread = thread * 10 + (*digit - '0');
            }
            if (*digit != '\0' || thread <= 0 || thread == self) {
                continue;
            }
            // A thread that ended since it was listed makes the call fail and is not counted, so
            // nobody waits for its answer.
            if (::syscall(SYS_tgkill, process, thread, ParkingSignal()) == 0) {
                ++signalled;
            }
        }
    }
    ::close(folder);
    return signalled;
}

}  // namespace

int ParkingSignal() noexcept
{
    return SIGRTMIN + 3;
}

void ReadThreadPointerBases(std::uint64_t& fsBase, std::uint64_t& gsBase) noexcept
{
    fsBase = 0;
    gsBase = 0;
#if defined(__x86_64__)
    unsigned long base = 0;
    if (::syscall(SYS_arch_prctl, ARCH_GET_FS, &base) == 0) {
        fsBase = base;
    }
    base = 0;
    if (::syscall(SYS_arch_prctl, ARCH_GET_GS, &base) == 0) {
        gsBase = base;
    }
#endif
}

std::size_t ParkOtherThreads(ParkedThread* threads, std::size_t capacity, void* buffer, std::size_t size) noexcept
{
    // Ids left from an earlier parking would pass for records of this one. The flag released must
    // also be false before a signal goes out, or a handler would run straight through its wait.
    for (auto& slot : slots) {
        slot.threadId.store(0);
    }
    slotsTaken.store(0);
    answered.store(0);
    signalled.store(0);
    released.store(false);
    struct sigaction action{};
    action.sa_sigaction = &OnParkingSignal;
    // SA_RESTART lets restartable system calls of the parked threads resume after the release
    // instead of failing with EINTR.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(ParkingSignal(), &action, &previousAction) != 0) {
        released.store(true);
        return 0;
    }
    // Set before the first signal is sent, since a handler that finds it false returns without
    // parking.
    collecting.store(true);
    signalled.store(SignalOtherThreads(::gettid(), static_cast<char*>(buffer), size));
    const long long deadline = MonotonicNanoseconds() + answerTimeoutNanoseconds;
    while (answered.load() < signalled.load() && MonotonicNanoseconds() < deadline) {
        PauseWhileParked();
    }
    // From here on, a thread that gets its signal late returns at once instead of parking.
    collecting.store(false);
    // A thread still on its way into its slot is left out (and stays parked until the release).
    std::size_t copied = 0;
    // Goes on past empty slots, as a thread may have claimed a lower index without completing it
    // yet. Threads beyond the capacity stay parked but are not reported.
    for (std::size_t i = 0; i < maxParked && copied < capacity; ++i) {
        if (slots[i].threadId.load() != 0) {
            threads[copied++] = slots[i].thread;
        }
    }
    return copied;
}

void ReleaseParkedThreads() noexcept
{
    released.store(true);
    // A thread that has not answered may still get the signal: our handler stays for it.
    if (answered.load() == signalled.load()) {
        ::sigaction(ParkingSignal(), &previousAction, nullptr);
    }
}

}  // namespace Morvane::Platform::Crash
