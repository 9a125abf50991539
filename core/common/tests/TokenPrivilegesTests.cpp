/*
 * Tests how Windows privilege names are turned into identifiers and into Linux capabilities.
 * ThreadCapabilities talks to the kernel directly, so the effect of TokenPrivileges::Enable is
 * checked without relying on the class under test. Enable has three outcomes here: true, false for
 * a capability the thread does not hold, and an error for an unknown name. The last test changes
 * real capabilities, on a thread of its own.
 */
#include "core/common/ErrorText.h"
#include "kernel/win/framework/usermode/security/TokenPrivileges.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

using Morvane::Common::Error;
using namespace Morvane::Kernel::UserMode::Security;

namespace {

struct ThreadCapabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Each set spans several 32-bit words: capability 40 would be bit 8 of word 1, since 40 / 32 =
    // 1 and 40 % 32 = 8.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

    // A snapshot of the calling thread, since the header's pid is 0. Later changes do not show in
    // it, so the checks build a new object each time.
    ThreadCapabilities() { ::syscall(SYS_capget, &header, data); }
    bool Permitted(int capability) const { return (data[capability / 32].permitted >> (capability % 32)) & 1u; }
    bool Effective(int capability) const { return (data[capability / 32].effective >> (capability % 32)) & 1u; }
    // Drops the capability from the calling thread's effective set, and from its permitted set too.
    bool Drop(int capability, bool alsoPermitted)
    {
        const std::uint32_t bit = 1u << (capability % 32);
        // Cleared in both cases, because the kernel refuses an effective capability that is not
        // permitted.
        data[capability / 32].effective &= ~bit;
        if (alsoPermitted) {
            data[capability / 32].permitted &= ~bit;
        }
        header = {_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capset, &header, data) == 0;
    }
};

}  // namespace

TEST(TokenPrivileges, NamesHaveTheirWellKnownIdentifiers)
{
    struct Case {
        std::wstring name;
        std::uint64_t luid;
    };
    const std::vector<Case> cases{
        {L"SeBackupPrivilege", 17}, {L"SeRestorePrivilege", 18}, {L"SeTcbPrivilege", 7},
        {L"SeDebugPrivilege", 20},  {L"sedebugprivilege", 20},   {L"SeCreateSymbolicLinkPrivilege", 35},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TokenPrivileges::GetLuid(c.name), c.luid);
    }
}

TEST(TokenPrivileges, AnUnknownNameRaisesWithTheNameAndNoWindowsError)
{
    TokenPrivileges token;
    // One name lacks a letter, the other is empty; both have to raise.
    for (const std::wstring name : {L"SeDebugPrivlege", L""}) {
        try {
            token.Enable(name);
            FAIL() << "no error";
        } catch (const Error& error) {
            // The error has a code of its own, its message is the bare name, and no Windows error
            // is chained behind it.
            EXPECT_EQ(error.Code(), kErrorUnknownPrivilege);
            std::wstring message;
            error.Record()->operations->GetMessageText(message, error.Record());
            EXPECT_EQ(message, name);
            EXPECT_TRUE(error.Next().IsEmpty());
        }
    }
}

TEST(TokenPrivileges, EnablingRaisesHeldCapabilitiesOnly)
{
    // Without both in the permitted set the test could not tell a raised capability from one that
    // was never held.
    if (!ThreadCapabilities().Permitted(CAP_SYS_PTRACE) || !ThreadCapabilities().Permitted(CAP_SYS_TIME)) {
        GTEST_SKIP() << "the test needs CAP_SYS_PTRACE and CAP_SYS_TIME in the permitted set";
    }
    // Capabilities belong to a thread: the changes stay inside this one.
    std::thread([] {
        ThreadCapabilities start;
        // Gone from the effective set but still permitted, so Enable is able to raise it again.
        ASSERT_TRUE(start.Drop(CAP_SYS_PTRACE, false));
        // capset writes the complete sets, so this starts from a new snapshot that already
        // includes the first drop. A capability dropped from the permitted set cannot be raised
        // again by this thread.
        ASSERT_TRUE(ThreadCapabilities().Drop(CAP_SYS_TIME, true));

        TokenPrivileges token;
        EXPECT_TRUE(token.Enable(L"SeDebugPrivilege"));
        EXPECT_TRUE(ThreadCapabilities().Effective(CAP_SYS_PTRACE));
        // Not held: false, not an error, and nothing changes.
        EXPECT_FALSE(token.Enable(L"SeSystemtimePrivilege"));
        EXPECT_FALSE(ThreadCapabilities().Effective(CAP_SYS_TIME));
        // Nothing guards it on Linux.
        EXPECT_TRUE(token.Enable(L"SeChangeNotifyPrivilege"));
        // Expected to follow the effective user: true for root, false for others.
        EXPECT_EQ(token.Enable(L"SeCreateTokenPrivilege"), ::geteuid() == 0);
    }).join();
}
