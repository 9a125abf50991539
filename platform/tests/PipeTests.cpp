/*
 * Runs the client and the listener of a pipe against each other in one process, over a Unix socket
 * in the run folder of a scoped machine root. The tests follow a pipe name to its socket path,
 * then a connection from opening through the exchange of bytes to its close, and the errors the
 * client gives for a full queue or a pipe folder open to others.
 */
#include "platform/errors/Win32Error.h"
#include "platform/pipe/PipeClient.h"
#include "platform/pipe/PipeListener.h"
#include "platform/pipe/PipeName.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Morvane::Platform;
using namespace Morvane::Platform::Pipe;
using Morvane::Testing::ScopedMachineRoot;

namespace {

constexpr std::string_view kPipe = "\\\\.\\pipe\\test.sock";

struct OpenListener {
    Device::UnixListener sockets;
    ~OpenListener()
    {
        // A negative listener means that there is nothing to close. Otherwise both descriptors
        // belong to this object.
        if (sockets.listener >= 0) {
            ::close(sockets.listener);
            ::close(sockets.wakeup);
        }
    }
};

}  // namespace

TEST(PipeName, MapsPipeNamesIntoThePipeFolderOfTheRunFolder)
{
    ScopedMachineRoot root;
    EXPECT_EQ(PipeSocketPath("\\\\.\\pipe\\quenta.sock"), root.Path() / "run" / "pipe" / "quenta.sock");
    // The name must be a single part that is neither empty nor "..", so that it cannot lead out of
    // the pipe folder. The prefix is matched exactly, which is why the one with PIPE in capitals
    // is refused.
    for (const char* refused : {"\\\\.\\pipe\\", "\\\\.\\pipe\\a\\b", "\\\\.\\pipe\\..", "C:\\x", "quenta.sock",
                                "\\\\.\\PIPE\\x"}) {
        EXPECT_FALSE(PipeSocketPath(refused)) << refused;
    }
}

TEST(PipeClient, ExchangesBytesWithTheListenerAndSeesItClose)
{
    ScopedMachineRoot root;
    PipeClient client;
    EXPECT_EQ(client.Open(kPipe), Error::FileNotFound);
    EXPECT_EQ(client.Open("C:\\x"), Error::InvalidName);

    OpenListener listener;
    // Access for everybody is refused as a parameter, before the same listener is opened with
    // 0600. The test of the pipe folder shows that 0660 is allowed.
    EXPECT_EQ(ListenOnPipe(kPipe, 0666, 4, listener.sockets), Error::InvalidParameter);
    ASSERT_EQ(ListenOnPipe(kPipe, 0600, 4, listener.sockets), Error::Success);
    struct stat status{};
    ASSERT_EQ(::stat(PipeSocketPath(kPipe)->c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    ASSERT_EQ(client.Open(kPipe), Error::Success);
    ASSERT_TRUE(client.Peer());
    EXPECT_EQ(client.Peer()->uid, ::geteuid());
    // The client could connect before this call because the kernel completes a connection once it
    // is queued, so one thread can play both sides.
    const int served = ::accept(listener.sockets.listener, nullptr, nullptr);
    ASSERT_GE(served, 0);

    // Starts at a value that cannot be right, so the 0 expected below must have been written by
    // the call.
    std::size_t available = 99;
    EXPECT_EQ(client.BytesAvailable(available), Error::Success);
    EXPECT_EQ(available, 0u);
    ASSERT_EQ(client.WriteAll("ping"), Error::Success);
    char buffer[16] = {};
    ASSERT_EQ(::recv(served, buffer, sizeof(buffer), 0), 4);
    // The zero byte in the middle shows that lengths are kept: text handling would stop after
    // "pong" and lose two of the six bytes.
    ASSERT_EQ(::send(served, "pong\0!", 6, 0), 6);
    ASSERT_EQ(client.BytesAvailable(available), Error::Success);
    EXPECT_EQ(available, 6u);
    std::size_t received = 0;
    // Asking for the number available took nothing away, so all six bytes are still there to read.
    ASSERT_EQ(client.Read(buffer, sizeof(buffer), received), Error::Success);
    EXPECT_EQ(std::string(buffer, received), std::string("pong\0!", 6));

    ::close(served);
    // The other end is closed and its data has been read. This differs from the InvalidHandle that
    // follows once the client has closed its own side.
    EXPECT_EQ(client.BytesAvailable(available), Error::BrokenPipe);
    client.Close();
    EXPECT_EQ(client.WriteAll("x"), Error::InvalidHandle);
}

TEST(PipeClient, IsBusyWhileTheListenQueueIsFull)
{
    ScopedMachineRoot root;
    OpenListener listener;
    ASSERT_EQ(ListenOnPipe(kPipe, 0600, 0, listener.sockets), Error::Success);
    // Keeps each client alive, since a closed one might not hold its place in the queue. Nobody
    // accepts, so the queue can only fill up, and the limit of 16 attempts ends the loop if it
    // never reports busy.
    std::vector<std::unique_ptr<PipeClient>> waiting;
    std::uint32_t result = Error::Success;
    for (int attempt = 0; attempt < 16 && result == Error::Success; ++attempt) {
        waiting.push_back(std::make_unique<PipeClient>());
        result = waiting.back()->Open(kPipe);
    }
    EXPECT_EQ(result, Error::PipeBusy);
}

TEST(PipeClient, RefusesAPipeFolderThatOthersMayWrite)
{
    ScopedMachineRoot root;
    OpenListener listener;
    ASSERT_EQ(ListenOnPipe(kPipe, 0660, 4, listener.sockets), Error::Success);
    // Whoever may write to the folder could put another socket in place of this one, so the client
    // must refuse although the socket itself is unchanged.
    ASSERT_EQ(::chmod(PipeFolder().c_str(), 0777), 0);
    PipeClient client;
    EXPECT_EQ(client.Open(kPipe), Error::AccessDenied);
    EXPECT_FALSE(client.Peer());
    ASSERT_EQ(::chmod(PipeFolder().c_str(), 0755), 0);
    // The same client object can be opened again after a refusal.
    EXPECT_EQ(client.Open(kPipe), Error::Success);
}
