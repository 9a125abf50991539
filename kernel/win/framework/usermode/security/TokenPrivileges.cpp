/*
 * Turns a privilege name into the capabilities listed for it and raises them from the calling
 * thread's permitted set into its effective set. Enable settles the privileges without
 * capabilities first, then reads the sets, checks what the privilege needs and writes the sets
 * back with a single capset. The object holds no state: its constructor reads the sets just to
 * prove that they can be read, and Enable reads them afresh. The raw system calls act on the
 * calling thread alone, so another thread has to enable a privilege for itself.
 */
#include "kernel/win/framework/usermode/security/TokenPrivileges.h"

#include "core/common/Error.h"
#include "kernel/win/framework/usermode/security/Privileges.h"
#include "kernel/win/framework/usermode/system/MachineAccess.h"

#include <cerrno>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Morvane::Kernel::UserMode::Security {

namespace {

struct CapabilitySets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

    bool Has(std::uint32_t __user_cap_data_struct::*set, int capability) const
    {
        // The sets span two 32-bit words: capability 33 is bit 1 of data[1].
        return (data[capability / 32].*set & (1u << (capability % 32))) != 0;
    }
    void Raise(int capability) { data[capability / 32].effective |= 1u << (capability % 32); }
};

// The calling thread's sets (pid 0 in the header names the calling thread).
bool ReadCapabilities(CapabilitySets& sets)
{
    return ::syscall(SYS_capget, &sets.header, sets.data) == 0;
}

[[noreturn]] void RaiseNotAdjusted(const std::wstring& privilegeName, int errnoValue)
{
    throw Common::Error(MORVANE_ERROR_LOCATION(), kErrorPrivilegeNotAdjusted, privilegeName)
        .AddWindowsError(System::Win32ErrorFromErrno(errnoValue));
}

PrivilegeInfo Look(const std::wstring& privilegeName)
{
    const auto privilege = FindPrivilege(privilegeName);
    if (!privilege) {
        throw Common::Error(MORVANE_ERROR_LOCATION(), kErrorUnknownPrivilege, privilegeName);
    }
    return *privilege;
}

}  // namespace

TokenPrivileges::TokenPrivileges()
{
    CapabilitySets sets;
    if (!ReadCapabilities(sets)) {
        throw Common::Error(MORVANE_ERROR_LOCATION(), kErrorTokenNotOpened)
            .AddWindowsError(System::Win32ErrorFromErrno(errno));
    }
}

std::uint64_t TokenPrivileges::GetLuid(const std::wstring& privilegeName)
{
    return Look(privilegeName).luid;
}

bool TokenPrivileges::Enable(const std::wstring& privilegeName)
{
    const PrivilegeInfo privilege = Look(privilegeName);
    switch (privilege.holders) {
    case PrivilegeHolders::Everyone:
        return true;
    case PrivilegeHolders::SuperUser:
        return ::geteuid() == 0;
    case PrivilegeHolders::Capabilities:
        break;
    }
    CapabilitySets sets;
    if (!ReadCapabilities(sets)) {
        RaiseNotAdjusted(privilegeName, errno);
    }
    // All capabilities are checked before the first is raised, so a partly held privilege leaves
    // the effective set as it was.
    for (int capability : privilege.capabilities) {
        if (!sets.Has(&__user_cap_data_struct::permitted, capability)) {
            // Not held: nothing is changed, as a set of one privilege that is not assigned.
            return false;
        }
    }
    for (int capability : privilege.capabilities) {
        sets.Raise(capability);
    }
    sets.header = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capset, &sets.header, sets.data) != 0) {
        RaiseNotAdjusted(privilegeName, errno);
    }
    // Also reached when the capabilities were already effective, since raising a set bit again
    // changes nothing.
    return true;
}

}  // namespace Morvane::Kernel::UserMode::Security
