#include "kernel/win/vardeno/sim/MetProcessEnds.h"

#include "platform/process/DriverProcessId.h"

#include <cerrno>
#include <vector>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Morvane::Platform::DriverSim {

namespace {

// A pidfd of the process the id names; none (invalid) once it has ended. The pidfd is opened
// first and the pid's holder checked after: a holder that is the process then held the pid
// all along, so the pidfd names it, not a later holder.
FileDescriptor PidfdOf(std::uint64_t processId)
{
    FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, PidOfProcessId(processId), 0)));
    if (pidfd.Valid() && RunningProcessId(PidOfProcessId(processId)) != processId) {
        pidfd.Reset();
    }
    return pidfd;
}

}  // namespace

MetProcessEnds::MetProcessEnds(Teller teller)
    : teller_(std::move(teller)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { Run(); })
{
}

MetProcessEnds::~MetProcessEnds()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    Wake();
    thread_.join();
}

void MetProcessEnds::Watch(std::uint64_t processId)
{
    FileDescriptor pidfd = PidfdOf(processId);
    {
        std::lock_guard lock(mutex_);
        if (!watched_.try_emplace(processId, std::move(pidfd)).second) {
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

void MetProcessEnds::Run()
{
    for (;;) {
        std::vector<std::uint64_t> ids;
        std::vector<pollfd> items{pollfd{wake_.Get(), POLLIN, 0}};
        std::vector<std::uint64_t> ended;
        {
            std::lock_guard lock(mutex_);
            if (quit_) {
                return;
            }
            for (auto entry = watched_.begin(); entry != watched_.end();) {
                if (!entry->second.Valid()) {
                    ended.push_back(entry->first);
                    entry = watched_.erase(entry);
                    continue;
                }
                ids.push_back(entry->first);
                items.push_back(pollfd{entry->second.Get(), POLLIN, 0});
                ++entry;
            }
        }
        // The pidfds stay open while polled: only this thread closes them, by erasing them.
        if (ended.empty() && ::poll(items.data(), items.size(), -1) < 0 && errno != EINTR) {
            return;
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
