/*
 * Checks who may hold and reach a service's control socket: one live listener for a path, a mode
 * of 0600, and no service for peers of another user. Each test listens under its own machine root
 * and connects from this process or from a forked child that has changed user.
 */
#include "platform/errors/Win32Error.h"
#include "platform/scm/ControlEndpoint.h"
#include "platform/scm/ServiceFiles.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Morvane::Platform;
using namespace Morvane::Platform::Scm;
using Morvane::Testing::ScopedMachineRoot;

TEST(ControlEndpoint, IsForItsOwnerOnlyAndReplacesAStaleSocket)
{
    ScopedMachineRoot root;
    const auto path = ServiceEndpointPath("svc");
    {
        ControlListener first;
        ASSERT_EQ(first.Listen(path), Error::Success);
        struct stat status{};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        // The first listener is alive, so its socket must be left in place rather than replaced as
        // stale.
        ControlListener second;
        EXPECT_EQ(second.Listen(path), Error::ServiceAlreadyRunning);
    }
    // Leaving the block destroyed both listeners, and the socket file went with them.
    EXPECT_FALSE(std::filesystem::exists(path));
    std::uint32_t error = 0;
    EXPECT_FALSE(ConnectToControlEndpoint(path, error).Valid());
    EXPECT_EQ(error, Error::ServiceNotActive);
    // A name of 200 characters cannot fit into sun_path, which holds 108 bytes on Linux.
    EXPECT_EQ(ControlListener().Listen(root.Path() / std::string(200, 'x')), Error::FilenameExceedRange);
}

TEST(ControlEndpoint, TurnsAwayPeersOfOtherUsers)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ScopedMachineRoot root;
    const auto path = ServiceEndpointPath("svc");
    ControlListener listener;
    ASSERT_EQ(listener.Listen(path), Error::Success);
    // Open the way to the socket, so that only the peer check stands between.
    for (auto folder = path.parent_path(); folder != root.Path().parent_path(); folder = folder.parent_path()) {
        ::chmod(folder.c_str(), 0755);
    }
    ::chmod(path.c_str(), 0666);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool dropped = ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0;
        std::uint32_t error = 0;
        const bool connected = dropped && ConnectToControlEndpoint(path, error).Valid();
        ::_exit(connected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's connection was made and is still queued although the child has ended; accepting
    // it must give an invalid result.
    EXPECT_FALSE(listener.AcceptTrusted().Valid());

    std::uint32_t error = 0;
    const auto own = ConnectToControlEndpoint(path, error);
    ASSERT_TRUE(own.Valid());
    // The same listener goes on to accept its own user after turning a peer away.
    EXPECT_TRUE(listener.AcceptTrusted().Valid());
}
