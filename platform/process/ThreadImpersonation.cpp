#include "platform/process/ThreadImpersonation.h"

#include "platform/errors/Win32Error.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace Morvane::Platform {

namespace {

struct Entry {
    std::uint64_t id;
    std::optional<UserIdentity> identity;  // none when it could not be applied
};

struct ThreadState {
    std::vector<Entry> entries;
    std::optional<UserIdentity> own;  // the thread's identity before its first impersonation
};

thread_local ThreadState state;
thread_local std::uint64_t nextId = 1;

// setfsuid and setfsgid report the previous id; an id of -1 changes nothing.
std::uint32_t FileUid()
{
    return static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1)));
}

std::uint32_t FileGid()
{
    return static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1)));
}

std::vector<std::uint32_t> Groups()
{
    // The raw call reads the calling thread's own credentials.
    const long count = ::syscall(SYS_getgroups, 0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    const long read = groups.empty() ? 0 : ::syscall(SYS_getgroups, static_cast<int>(groups.size()), groups.data());
    groups.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    return {groups.begin(), groups.end()};
}

// Switches the calling thread alone: the raw setgroups call, unlike the C library's, does not
// reach the other threads of the process. Returns the errno value of a failure, 0 on success.
int Apply(const UserIdentity& identity)
{
    const std::vector<gid_t> groups(identity.groups.begin(), identity.groups.end());
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
        return errno;
    }
    ::setfsgid(identity.gid);
    ::setfsuid(identity.uid);
    if (FileUid() != identity.uid || FileGid() != identity.gid) {
        return EPERM;
    }
    return 0;
}

UserIdentity Wanted()
{
    for (auto entry = state.entries.rbegin(); entry != state.entries.rend(); ++entry) {
        if (entry->identity) {
            return *entry->identity;
        }
    }
    return *state.own;
}

}  // namespace

ImpersonationTicket BeginThreadImpersonation(const UserIdentity& identity)
{
    if (!state.own) {
        state.own = CurrentThreadFileIdentity();
    }
    ImpersonationTicket ticket;
    ticket.id = nextId++;
    const UserIdentity previous = Wanted();
    if (const int error = Apply(identity); error != 0) {
        Apply(previous);
        SetLastErrorFromErrno(error);
        state.entries.push_back({ticket.id, std::nullopt});
        return ticket;
    }
    state.entries.push_back({ticket.id, identity});
    ticket.applied = true;
    return ticket;
}

void EndThreadImpersonation(std::uint64_t ticketId)
{
    const auto entry = std::find_if(state.entries.begin(), state.entries.end(),
                                    [ticketId](const Entry& e) { return e.id == ticketId; });
    if (entry == state.entries.end()) {
        return;
    }
    state.entries.erase(entry);
    Apply(Wanted());
    if (state.entries.empty()) {
        state.own.reset();
    }
}

std::size_t ThreadImpersonationDepth()
{
    return state.entries.size();
}

UserIdentity CurrentThreadFileIdentity()
{
    return UserIdentity{FileUid(), FileGid(), Groups()};
}

}  // namespace Morvane::Platform
