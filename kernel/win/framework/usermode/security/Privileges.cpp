/*
 * Translates Windows privilege names into what stands for them on Linux. A constant table gives
 * each privilege its number and its holders: a set of capabilities, the superuser, or everyone. A
 * lookup scans that table by name without regard to case and answers the matching row or nothing.
 * No process is examined here; whether a caller really holds a privilege has to be decided from
 * the row that comes back.
 */
#include "kernel/win/framework/usermode/security/Privileges.h"

#include <array>
#include <cwctype>

#include <linux/capability.h>

namespace Morvane::Kernel::UserMode::Security {

namespace {

// An array cannot have zero elements, so this one has a filler. Without makes a span of length 0
// over it, and the -1 is never part of a row.
constexpr int kNone[] = {-1};
constexpr int kReadSearch[] = {CAP_DAC_READ_SEARCH};
// Restoring files needs more than writing past permission checks: CAP_FOWNER covers changes
// reserved to a file's owner, such as its mode, and CAP_CHOWN covers setting the owner itself.
constexpr int kRestore[] = {CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN};
constexpr int kOwnership[] = {CAP_CHOWN, CAP_FOWNER};
constexpr int kIdentity[] = {CAP_SETUID, CAP_SETGID};
constexpr int kSetUid[] = {CAP_SETUID};
constexpr int kPtrace[] = {CAP_SYS_PTRACE};
constexpr int kBoot[] = {CAP_SYS_BOOT};
constexpr int kModule[] = {CAP_SYS_MODULE};
constexpr int kTime[] = {CAP_SYS_TIME};
constexpr int kNice[] = {CAP_SYS_NICE};
constexpr int kResource[] = {CAP_SYS_RESOURCE};
constexpr int kMemoryLock[] = {CAP_IPC_LOCK};
constexpr int kAdmin[] = {CAP_SYS_ADMIN};
constexpr int kAuditControl[] = {CAP_AUDIT_CONTROL};
constexpr int kAuditWrite[] = {CAP_AUDIT_WRITE};
constexpr int kPerformance[] = {CAP_PERFMON};
constexpr int kMandatoryLabels[] = {CAP_MAC_ADMIN};

// The span does not own its elements, so pass only arrays that live as long as the program, like
// the constants above.
constexpr PrivilegeInfo Capability(std::wstring_view name, std::uint64_t luid, std::span<const int> capabilities)
{
    return {name, luid, PrivilegeHolders::Capabilities, capabilities};
}

constexpr PrivilegeInfo Without(std::wstring_view name, std::uint64_t luid, PrivilegeHolders holders)
{
    return {name, luid, holders, std::span<const int>(kNone, 0)};
}

// The array size is deduced, so a new row needs no count changed. Names must differ by more than
// case, since the first match wins. Capabilities are not unique to a row: SeShutdownPrivilege and
// SeRemoteShutdownPrivilege both map to CAP_SYS_BOOT, so a capability does not lead back to a
// single privilege.
constexpr std::array kPrivileges{
    Without(L"SeCreateTokenPrivilege", 2, PrivilegeHolders::SuperUser),
    Capability(L"SeAssignPrimaryTokenPrivilege", 3, kSetUid),
    Capability(L"SeLockMemoryPrivilege", 4, kMemoryLock),
    Capability(L"SeIncreaseQuotaPrivilege", 5, kResource),
    Without(L"SeMachineAccountPrivilege", 6, PrivilegeHolders::SuperUser),
    Capability(L"SeTcbPrivilege", 7, kIdentity),
    Capability(L"SeSecurityPrivilege", 8, kAuditControl),
    Capability(L"SeTakeOwnershipPrivilege", 9, kOwnership),
    Capability(L"SeLoadDriverPrivilege", 10, kModule),
    Capability(L"SeSystemProfilePrivilege", 11, kPerformance),
    Capability(L"SeSystemtimePrivilege", 12, kTime),
    Capability(L"SeProfileSingleProcessPrivilege", 13, kPerformance),
    Capability(L"SeIncreaseBasePriorityPrivilege", 14, kNice),
    Capability(L"SeCreatePagefilePrivilege", 15, kAdmin),
    Without(L"SeCreatePermanentPrivilege", 16, PrivilegeHolders::SuperUser),
    Capability(L"SeBackupPrivilege", 17, kReadSearch),
    Capability(L"SeRestorePrivilege", 18, kRestore),
    Capability(L"SeShutdownPrivilege", 19, kBoot),
    Capability(L"SeDebugPrivilege", 20, kPtrace),
    Capability(L"SeAuditPrivilege", 21, kAuditWrite),
    Capability(L"SeSystemEnvironmentPrivilege", 22, kAdmin),
    Without(L"SeChangeNotifyPrivilege", 23, PrivilegeHolders::Everyone),
    Capability(L"SeRemoteShutdownPrivilege", 24, kBoot),
    Without(L"SeUndockPrivilege", 25, PrivilegeHolders::SuperUser),
    Without(L"SeSyncAgentPrivilege", 26, PrivilegeHolders::SuperUser),
    Without(L"SeEnableDelegationPrivilege", 27, PrivilegeHolders::SuperUser),
    Capability(L"SeManageVolumePrivilege", 28, kAdmin),
    Capability(L"SeImpersonatePrivilege", 29, kIdentity),
    Without(L"SeCreateGlobalPrivilege", 30, PrivilegeHolders::SuperUser),
    Without(L"SeTrustedCredManAccessPrivilege", 31, PrivilegeHolders::SuperUser),
    Capability(L"SeRelabelPrivilege", 32, kMandatoryLabels),
    Capability(L"SeIncreaseWorkingSetPrivilege", 33, kMemoryLock),
    Capability(L"SeTimeZonePrivilege", 34, kTime),
    Without(L"SeCreateSymbolicLinkPrivilege", 35, PrivilegeHolders::Everyone),
    Without(L"SeDelegateSessionUserImpersonatePrivilege", 36, PrivilegeHolders::SuperUser),
};

bool SameNameIgnoringCase(std::wstring_view a, std::wstring_view b)
{
    // Equal lengths are settled first, which lets the loop index both names with one counter.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Characters are compared one by one after lowering, so "sedebugprivilege" finds
        // SeDebugPrivilege.
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<PrivilegeInfo> FindPrivilege(std::wstring_view name)
{
    for (const PrivilegeInfo& privilege : kPrivileges) {
        if (SameNameIgnoringCase(privilege.name, name)) {
            return privilege;
        }
    }
    // An unknown name is an ordinary answer, not an error; an empty one also ends here, as no row
    // has an empty name.
    return std::nullopt;
}

}  // namespace Morvane::Kernel::UserMode::Security
