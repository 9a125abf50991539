#include "kernel/win/vardeno/sim/MetProcessEnds.h"

#include "platform/errors/Win32Error.h"
#include "platform/process/DriverProcessId.h"
#include "platform/process/ProcFiles.h"
#include "platform/text/TextConversion.h"

#include <cerrno>
#include <vector>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Morvane::Platform::DriverSim {

namespace {

// What a look at the process an id names found: a pidfd of it while it runs (an ended one not
// yet collected too: the pidfd shows its end); that it has ended (no process holds its pid, or
// another does); or neither, when it could not be looked at (the open's error).
struct Look {
    FileDescriptor pidfd;
    bool ended = false;
    std::uint32_t error = 0;
};

// The pidfd is opened first and the pid's holder checked after: a holder that is the process
// then held the pid all along, so the pidfd names it, not a later holder.
Look LookAt(std::uint64_t processId)
{
    Look look;
    look.pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, PidOfProcessId(processId), 0)));
    if (!look.pidfd.Valid()) {
        // EINVAL: the pid is a thread's of another process now.
        const int error = errno;
        look.ended = ProcFiles::ProcessGone(error) || error == EINVAL;
        look.error = look.ended ? 0 : Win32ErrorFromErrno(error);
        return look;
    }
    const auto holder = RunningProcessId(PidOfProcessId(processId));
    if (holder == processId) {
        return look;
    }
    look.pidfd.Reset();
    if (!holder && !NoSuchProcess(GetLastError())) {
        look.error = GetLastError();
        return look;
    }
    look.ended = true;
    return look;
}

std::string ErrorText(std::uint32_t error)
{
    return Text::WideToUtf8(Win32ErrorText(error));
}

}  // namespace

MetProcessEnds::MetProcessEnds(Teller teller, Observer observer)
    : teller_(std::move(teller)),
      observer_(std::move(observer)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { Run(); })
{
}

MetProcessEnds::~MetProcessEnds()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    quitting_.notify_all();
    Wake();
    thread_.join();
}

void MetProcessEnds::Watch(std::uint64_t processId)
{
    {
        std::lock_guard lock(mutex_);
        if (!watched_.try_emplace(processId).second) {
            return;
        }
    }
    Wake();
}

void MetProcessEnds::Wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.Get(), &one, sizeof one);
}

bool MetProcessEnds::Pause()
{
    std::unique_lock lock(mutex_);
    return !quitting_.wait_for(lock, kLookAgain, [this] { return quit_; });
}

MetProcessEnds::Trouble MetProcessEnds::LookAtNewcomers()
{
    std::vector<std::uint64_t> newcomers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [processId, watched] : watched_) {
            if (!watched.pidfd.Valid() && !watched.ended) {
                newcomers.push_back(processId);
            }
        }
    }
    // Only this thread erases entries: each stays while it is looked at. Each is looked at, also
    // after a failure: one whose pid no process has is told ended without a descriptor.
    Trouble trouble;
    for (const std::uint64_t processId : newcomers) {
        Look look = LookAt(processId);
        if (look.error != 0) {
            ++trouble.count;
            trouble.error = trouble.error != 0 ? trouble.error : look.error;
            continue;
        }
        std::lock_guard lock(mutex_);
        Watched& watched = watched_.at(processId);
        watched.pidfd = std::move(look.pidfd);
        watched.ended = look.ended;
    }
    return trouble;
}

void MetProcessEnds::Report(Trouble& last, const Trouble& now, const char* what)
{
    const bool begins = last.error == 0 && now.error != 0;
    const bool ends = last.error != 0 && now.error == 0;
    last = now;
    if (!observer_ || (!begins && !ends)) {
        return;
    }
    if (ends) {
        observer_(std::string("Can ") + what + " the processes met by their pid again");
        return;
    }
    observer_(std::string("Cannot ") + what + " " + std::to_string(now.count) + " process(es) met by their pid: " +
              ErrorText(now.error) + "; trying again every " + std::to_string(kLookAgain.count()) +
              " ms (none of them is told ended meanwhile)");
}

void MetProcessEnds::Run()
{
    Trouble looks;  // of the last round
    Trouble waits;
    for (;;) {
        Report(looks, LookAtNewcomers(), "look at");
        std::vector<std::uint64_t> ids;
        std::vector<pollfd> items{pollfd{wake_.Get(), POLLIN, 0}};
        std::vector<std::uint64_t> ended;
        {
            std::lock_guard lock(mutex_);
            if (quit_) {
                return;
            }
            for (auto entry = watched_.begin(); entry != watched_.end();) {
                if (entry->second.ended) {
                    ended.push_back(entry->first);
                    entry = watched_.erase(entry);
                    continue;
                }
                if (entry->second.pidfd.Valid()) {
                    ids.push_back(entry->first);
                    items.push_back(pollfd{entry->second.pidfd.Get(), POLLIN, 0});
                }
                ++entry;
            }
        }
        // The pidfds stay open while polled: only this thread closes them, by erasing them.
        if (ended.empty()) {
            const int timeout = looks.error != 0 || !wake_.Valid() ? static_cast<int>(kLookAgain.count()) : -1;
            if (::poll(items.data(), items.size(), timeout) < 0) {
                const int error = errno;
                if (error != EINTR) {
                    // No memory for the poll, or more processes than the descriptor limit.
                    Report(waits, Trouble{ids.size(), Win32ErrorFromErrno(error)}, "wait for the ends of");
                    if (!Pause()) {
                        return;
                    }
                }
                continue;
            }
            Report(waits, Trouble{}, "wait for the ends of");
        }
        if ((items.front().revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wake_.Get(), &count, sizeof count);
        }
        {
            std::lock_guard lock(mutex_);
            for (std::size_t index = 1; index < items.size(); ++index) {
                if (items[index].revents != 0) {
                    ended.push_back(ids[index - 1]);
                    watched_.erase(ids[index - 1]);
                }
            }
        }
        for (const std::uint64_t processId : ended) {
            teller_(processId);
        }
    }
}

}  // namespace Morvane::Platform::DriverSim
