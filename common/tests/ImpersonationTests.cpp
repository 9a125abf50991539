/*
 * Checks that the calling thread can take on the user of another process and give it back, judged
 * mainly by opening files that just one ordinary user may read. The fixture makes those files and
 * a sleeping child process under the unprivileged user, which takes root, so its tests are skipped
 * without it. Nested and out-of-order releases are covered there too. The remaining tests need no
 * child: they cover a failed process lookup, the release rule of the handle wrapper, process
 * bitness and the text of the last error.
 */
#include "common/logging/Logger.h"
#include "common/process/Impersonation.h"
#include "common/process/LastErrorText.h"
#include "common/process/ProcessBitness.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"

#include "platform/errors/Win32Error.h"
#include "platform/process/ThreadImpersonation.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>

using namespace Morvane::Dravik::Common;
using namespace Morvane::Dravik::Common::Windows;
using Morvane::Testing::ChildProcess;
using Morvane::Testing::ScopedLogCapture;
using namespace std::chrono_literals;

namespace {

constexpr uid_t Nobody = 65534;
constexpr gid_t NoGroup = 65534;

// Really opens the file, so the answer follows the effective identity of the calling thread at
// that moment; access() would go by the real user id instead.
bool CanRead(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    }
    return fd >= 0;
}

ProcessID<SystemWideTag> Pid(pid_t pid)
{
    return ProcessID<SystemWideTag>(static_cast<std::uint32_t>(pid));
}

// A folder everyone may enter, with a 0600 file of root's and a 0600 file of nobody's, and a
// child process running as nobody.
class ImpersonationAsNobody : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp and the test body is not run either, so the steps below can
        // count on root, which the chown needs.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "impersonating another user needs root";
        }
        // Without search permission on the folder the other user could not reach even its own
        // file, and a refusal would say nothing about the file's owner.
        std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
        for (const auto& file : {rootFile, nobodyFile}) {
            std::ofstream(file) << "secret";
            std::filesystem::permissions(file, std::filesystem::perms(0600));
        }
        ASSERT_EQ(::chown(nobodyFile.c_str(), Nobody, NoGroup), 0);
        // The sleep is long enough to outlast the tests, which look up the user through the living
        // process.
        child = std::make_unique<ChildProcess>(ChildProcess::AsUser(Nobody, NoGroup, {"sleep", "600"}));
        ASSERT_TRUE(child->WaitForUser(Nobody, 10s));
    }

    // Has to stay ahead of the two paths, whose initialisers call dir.Path(). Members are
    // destroyed in reverse order, so the child object goes before the folder does.
    Morvane::Testing::TempDir dir;
    std::filesystem::path rootFile = dir.Path() / "root-only";
    std::filesystem::path nobodyFile = dir.Path() / "nobody-only";
    std::unique_ptr<ChildProcess> child;
};

}  // namespace

TEST_F(ImpersonationAsNobody, ThreadActsAsTheProcessUserUntilReleased)
{
    // Root can read the file beforehand, so a later refusal comes from the impersonation and not
    // from a missing file.
    ASSERT_TRUE(CanRead(rootFile));
    // A thread that exists already (a new thread would start with its creator's identity).
    std::promise<void> impersonated;
    // The future is moved into the lambda, which must be mutable for that. The thread blocks on
    // it, so its read falls in the time when this thread is impersonating.
    auto otherThread = std::async(std::launch::async, [&, started = impersonated.get_future()]() mutable {
        started.wait();
        return CanRead(rootFile);
    });
    {
        Impersonation impersonation = ImpersonateProcessUser(Pid(child->Pid()));
        EXPECT_EQ(impersonation.error, 0u);
        EXPECT_TRUE(impersonation.token);
        EXPECT_FALSE(CanRead(rootFile));
        EXPECT_TRUE(CanRead(nobodyFile));
        // Only the calling thread is affected.
        impersonated.set_value();
        // Waiting inside the scope makes sure that the other thread has read the file before the
        // impersonation ends; a later read would prove nothing.
        EXPECT_TRUE(otherThread.get());
    }
    EXPECT_TRUE(CanRead(rootFile));
    EXPECT_EQ(Morvane::Platform::ThreadImpersonationDepth(), 0u);
}

TEST_F(ImpersonationAsNobody, NestedScopesRestoreTheOuterIdentity)
{
    Impersonation outer = ImpersonateProcessUser(Pid(child->Pid()));
    ASSERT_EQ(outer.error, 0u);
    EXPECT_FALSE(CanRead(rootFile));
    {
        // This process runs as root: the inner scope gives root access back ...
        Impersonation inner = ImpersonateProcessUser(Pid(::getpid()));
        ASSERT_EQ(inner.error, 0u);
        EXPECT_TRUE(CanRead(rootFile));
        // The depth counts the held scopes, not changes of user: outer and inner make 2 although
        // the thread acts as root again.
        EXPECT_EQ(Morvane::Platform::ThreadImpersonationDepth(), 2u);
    }
    // ... and its release returns to the outer user, not to the thread's own identity.
    EXPECT_FALSE(CanRead(rootFile));
    EXPECT_TRUE(CanRead(nobodyFile));
    {
        Impersonation again = ImpersonateProcessUser(Pid(child->Pid()));
        ASSERT_EQ(again.error, 0u);
        Impersonation self = ImpersonateProcessUser(Pid(::getpid()));
        ASSERT_EQ(self.error, 0u);
        again.token.Reset();  // released out of order: the newest held identity (root) stays
        // Still held are outer (nobody) and self (root), and self is the newer of the two.
        EXPECT_TRUE(CanRead(rootFile));
    }
    // The end of the block released self; again was already reset and had nothing left to release,
    // so outer decides once more.
    EXPECT_FALSE(CanRead(rootFile));
    outer.token.Reset();
    EXPECT_TRUE(CanRead(rootFile));
    EXPECT_EQ(Morvane::Platform::ThreadImpersonationDepth(), 0u);
}

TEST(Impersonation, ProcessThatDoesNotExistGivesTheOpenError)
{
    ScopedLogCapture capture;
    // Linux keeps process ids below 4194304 (2^22) at most, so no process can have this one.
    const Impersonation impersonation = ImpersonateProcessUser(ProcessID<SystemWideTag>(4194305));
    EXPECT_EQ(impersonation.error, Morvane::Platform::Error::InvalidParameter);
    EXPECT_FALSE(impersonation.token);
    EXPECT_EQ(Morvane::Platform::ThreadImpersonationDepth(), 0u);
    // Comparing the whole list also shows that the failure is logged once and nothing else is.
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"Fail to get current process pid 4194305 (system-wide)"});
    EXPECT_EQ(capture.SeverityOf("Fail to get current process pid 4194305 (system-wide)"),
              Morvane::Dravik::Logging::Severity::Warning);
}

TEST(Impersonation, ReleaseRunsOnceForAHeldHandleOnly)
{
    int released = 0;
    {
        UniqueHandle<int> empty;
        // The releaser adds up the handle's value, so the total shows how often it ran and with
        // what: one run gives 7, a second would give 14.
        UniqueHandle<int> held(7, [&](int handle) { released += handle; });
        UniqueHandle<int> moved = std::move(held);
        EXPECT_FALSE(held);
        moved.Reset();
        moved.Reset();
        EXPECT_EQ(released, 7);
        // Zero counts as no handle even when a releaser is given; if it ran at the end of the
        // block, the total would be 8.
        UniqueHandle<int> zero(0, [&](int) { ++released; });
    }
    EXPECT_EQ(released, 7);
}

TEST(ProcessBitness, SixtyFourBitProcessIsNotWow64)
{
    EXPECT_EQ(IsProcessWow64(static_cast<std::uint32_t>(::getpid())), false);
    // The answer is none and not false: for a process that cannot be looked up the bitness is
    // unknown.
    EXPECT_EQ(IsProcessWow64(4194305), boost::none);
}

TEST(LastErrorText, WritesTheCallingThreadsLastError)
{
    ScopedLogCapture capture;
    // Set right before the log statement, because the manipulator writes whatever the thread's
    // last error is when it runs.
    Morvane::Platform::SetLastError(Morvane::Platform::Error::FileNotFound);
    LOG_WARNING << "Cannot expand: " << AppendGetLastErrorText;
    EXPECT_TRUE(capture.Contains("Cannot expand: The system cannot find the file specified. (Win32 error code = 2)"));
}
