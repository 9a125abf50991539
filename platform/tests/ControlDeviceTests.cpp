/*
 * Runs a control device server and its client handles against each other and checks what a request
 * carries across, through a socket endpoint under a machine root made for each test. The fixture
 * starts the server under the name TestControl with a handler whose behaviour is picked by the
 * control code, so a test chooses an echo, a wait or an oversized answer by the code it sends.
 * Test and handler meet through events: blocked says that a request is inside the handler, go and
 * release let it out. Statuses are compared as plain numbers, with 0 for success.
 */
#include "platform/device/ControlDeviceHandle.h"
#include "platform/device/ControlDeviceServer.h"
#include "platform/device/RunFolder.h"
#include "platform/sync/Event.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Morvane::Platform::Device;
using Morvane::Platform::Sync::Event;

namespace {

constexpr std::uint32_t kEcho = 1;        // answers the input reversed, with the first byte as status
constexpr std::uint32_t kWaitForGo = 2;   // returns once a kGo request has arrived
constexpr std::uint32_t kGo = 3;
constexpr std::uint32_t kTooMuch = 4;     // returns one byte more than the capacity
constexpr std::uint32_t kBlock = 5;       // returns when released by the test

// The waits in here hold up the request being handled, so a test has to set go or release before
// the server can finish stopping.
class TestHandler : public ControlRequestHandler {
public:
    ControlAnswer HandleControlRequest(const ControlRequest& request) override
    {
        lastPeerPid = request.peer.pid;
        switch (request.ioControlCode) {
        case kEcho: {
            ControlAnswer answer;
            // Lets a test choose the status of the answer by the first byte it sends; an empty
            // input has no such byte and gives 0.
            answer.status = request.input.empty() ? 0 : static_cast<std::uint8_t>(request.input[0]);
            answer.output.assign(request.input.rbegin(), request.input.rend());
            // Cut after reversing: 87, 38, 69, 100, 131 with a capacity of 2 comes back as 131,
            // 100, and bytesReturned is 2.
            answer.output.resize(std::min<std::size_t>(answer.output.size(), request.outputCapacity));
            answer.bytesReturned = static_cast<std::uint32_t>(answer.output.size());
            return answer;
        }
        case kWaitForGo:
            go.Wait();
            // The 7 goes with an empty output; it only marks this answer, so that the test can
            // tell it from that of the kGo request.
            return ControlAnswer{0, 7, {}};
        case kGo:
            go.Set();
            return ControlAnswer{};
        case kTooMuch:
            return ControlAnswer{0, 0, std::vector<std::byte>(request.outputCapacity + 1)};
        case kBlock:
            // Set before the wait, so a test that has seen blocked knows the request is pending
            // and can close or stop around it.
            blocked.Set();
            release.Wait();
            return ControlAnswer{};
        }
        return ControlAnswer{1, 0, {}};
    }

    std::atomic<pid_t> lastPeerPid{0};
    // Manual reset keeps an event set until Reset: a Set that comes before the Wait is not lost,
    // and one release frees every request held in kBlock.
    Event go{Event::ResetMode::Manual};
    Event blocked{Event::ResetMode::Manual};
    Event release{Event::ResetMode::Manual};
};

class ControlDevice : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(server.Start("TestControl", handler, {}), 0u); }
    void TearDown() override
    {
        // Release comes before Stop, because Stop waits for requests still in the handler and one
        // held in kBlock would keep it from returning.
        handler.release.Set();
        server.Stop();
    }

    std::unique_ptr<ControlDeviceHandle> Open(bool overlapped)
    {
        // Starts at a value other than the expected 0, so an Open that leaves it unwritten is
        // noticed.
        std::uint32_t status = 99;
        auto device = ControlDeviceHandle::Open("\\\\.\\Global\\TestControl", overlapped, status);
        EXPECT_EQ(status, 0u);
        return device;
    }

    // The order of these members matters: they are destroyed in reverse, so the server goes before
    // the handler it calls and before the root its endpoint lies under.
    Morvane::Testing::ScopedMachineRoot root;
    TestHandler handler;
    ControlDeviceServer server;
};

// Byte i is (i * 31 + 7) mod 256, so a body shifted by a few bytes no longer matches. The first
// byte is then replaced, since kEcho returns it as the status; for size 0 it is ignored.
// Pattern(5, 87) gives 87, 38, 69, 100, 131.
std::vector<std::byte> Pattern(std::size_t size, std::uint8_t first)
{
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::byte>((i * 31 + 7) & 0xFF);
    }
    if (size > 0) {
        bytes[0] = static_cast<std::byte>(first);
    }
    return bytes;
}

TEST_F(ControlDevice, RequestsCarryInputOutputAndStatusAtAnySize)
{
    for (bool overlapped : {false, true}) {
        auto device = Open(overlapped);
        ASSERT_TRUE(device);
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65504}, std::size_t{300000}}) {
            SCOPED_TRACE(size);
            const auto input = Pattern(size, 0);
            // Ten bytes more than the answer fills: the one right after it must still be 0xEE, so
            // the copy has to stop at the returned size.
            std::vector<std::byte> output(size + 10, std::byte{0xEE});
            std::uint32_t returned = 12345;
            EXPECT_EQ(device->Control(kEcho, input, output, &returned), 0u);
            EXPECT_EQ(returned, size);
            EXPECT_TRUE(std::equal(input.rbegin(), input.rend(), output.begin()));
            EXPECT_EQ(output[size], std::byte{0xEE});
        }
        // Bodies with runs of zeros (a fixed block holding a short text and numbers after it, one
        // ending in zeros, an empty one, runs over several fragments, a run too short to skip):
        // the zeros that are not sent are put back, both ways, over the output's old bytes.
        struct Shape {
            std::size_t size;
            std::size_t head;  // bytes of the pattern at the start ...
            std::size_t tail;  // ... and at the end; zeros between
        };
        // Zeros between head and tail: 65580 - 40 - 16 = 65524 in the first shape, 1 in the fifth,
        // 500 in the last. The echo turns the body round, so zeros that end the request begin the
        // answer. The first byte is 0 in each shape, which keeps the status at 0.
        for (const Shape& shape : {Shape{65580, 40, 16}, Shape{65568, 40, 0}, Shape{4096, 0, 0},
                                   Shape{300000, 70000, 100000}, Shape{65505, 65504, 0}, Shape{2000, 700, 800}}) {
            SCOPED_TRACE(testing::Message() << shape.size << " bytes, " << shape.head << " + " << shape.tail);
            auto input = Pattern(shape.size, 0);
            std::fill(input.begin() + static_cast<std::ptrdiff_t>(shape.head),
                      input.end() - static_cast<std::ptrdiff_t>(shape.tail), std::byte{0});
            std::vector<std::byte> output(shape.size, std::byte{0xEE});
            std::uint32_t returned = 0;
            EXPECT_EQ(device->Control(kEcho, input, output, &returned), 0u);
            EXPECT_EQ(returned, shape.size);
            EXPECT_TRUE(std::equal(input.rbegin(), input.rend(), output.begin()));
        }
        std::vector<std::byte> small(2);
        std::uint32_t returned = 0;
        // A status other than 0 does not suppress the output: 87 arrives together with the two
        // bytes that fit.
        EXPECT_EQ(device->Control(kEcho, Pattern(5, 87), small, &returned), 87u);
        EXPECT_EQ(returned, 2u);
        // The handler reports success with three bytes for a capacity of two, and the caller must
        // get 122 instead. The count pointer may be null.
        EXPECT_EQ(device->Control(kTooMuch, {}, small, nullptr), 122u);
        EXPECT_EQ(handler.lastPeerPid, ::getpid());
    }
}

TEST_F(ControlDevice, AnOverlappedDeviceCarriesRequestsConcurrently)
{
    auto device = Open(true);
    Event answered(Event::ResetMode::Manual);
    std::uint32_t status = 99;
    std::uint32_t returned = 0;
    // 997 means the request is under way and its result comes through the callback alone. The
    // callback sets answered last, so status and returned are read only after the wait.
    ASSERT_EQ(device->ControlAsync(kWaitForGo, {}, {}, [&](const ControlDeviceHandle::Completion& completion) {
        status = completion.status;
        returned = completion.bytesReturned;
        answered.Set();
    }),
              997u);
    // The first request is still being handled when the second is answered.
    EXPECT_FALSE(answered.IsSet());
    // If requests were handled one after another this call would hang, as the first one leaves the
    // handler only when kGo is handled.
    EXPECT_EQ(device->Control(kGo, {}, {}, nullptr), 0u);
    answered.Wait();
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(returned, 7u);

    auto synchronous = Open(false);
    EXPECT_EQ(synchronous->ControlAsync(kGo, {}, {}, [](const auto&) {}), 87u);
}

TEST_F(ControlDevice, PendingRequestsFailWhenEitherSideGoesAway)
{
    auto device = Open(true);
    std::atomic<std::uint32_t> status{0};
    Event answered(Event::ResetMode::Manual);
    auto done = [&](const ControlDeviceHandle::Completion& completion) {
        status = completion.status;
        answered.Set();
    };
    ASSERT_EQ(device->ControlAsync(kBlock, {}, {}, done), 997u);
    handler.blocked.Wait();
    // The handler is still held in kBlock here, so Close cannot wait for its answer. The callback
    // must have run by the time Close returns, which is why answered is checked without a wait.
    device->Close();
    EXPECT_TRUE(answered.IsSet());
    EXPECT_EQ(status, 995u);  // aborted by the close

    auto other = Open(true);
    // Both events are still set from the first round; without the resets the waits below would
    // pass at once.
    handler.blocked.Reset();
    answered.Reset();
    ASSERT_EQ(other->ControlAsync(kBlock, {}, {}, done), 997u);
    handler.blocked.Wait();
    // Stop needs a thread of its own: called here it would wait for the handler, and the release
    // below would never be reached.
    std::thread stopper([this] { server.Stop(); });  // waits for the blocked handler
    handler.release.Set();
    stopper.join();
    answered.Wait();
    EXPECT_EQ(status, 0u);  // answered before the server closed
    // The handle outlives the server, and a request on it fails with 31 instead of hanging.
    EXPECT_EQ(other->Control(kEcho, {}, {}, nullptr), 31u);
    EXPECT_FALSE(std::filesystem::exists(EndpointPath("TestControl")));
}

TEST_F(ControlDevice, OpeningFailsWithTheDevicesError)
{
    // A stale endpoint: a socket file nobody listens on.
    const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, EndpointPath("Stale").c_str());
    // Bind creates the socket file and closing the descriptor does not remove it, so the path
    // stays with no listener behind it.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);

    struct Case {
        const char* path;
        std::uint32_t status;
    };
    // TestControl is being served, so the last two cases fail through their missing Global prefix
    // alone. A name that is empty or holds a separator gives 123 without regard to what exists.
    const Case cases[] = {
        {"\\\\.\\Global\\Missing", 2},
        {"\\\\.\\Global\\Stale", 2},
        {"\\\\.\\Global\\..\\x", 123},
        {"\\\\.\\Global\\a/b", 123},
        {"\\\\.\\Global\\", 123},
        {"\\\\.\\TestControl", 2},
        {"TestControl", 2},
    };
    for (const Case& c : cases) {
        std::uint32_t status = 0;
        EXPECT_FALSE(ControlDeviceHandle::Open(c.path, false, status)) << c.path;
        EXPECT_EQ(status, c.status) << c.path;
    }

    // A run folder that others may write to is not trusted.
    ASSERT_EQ(::chmod(RunFolder().c_str(), 0777), 0);
    std::uint32_t status = 0;
    // The device is still served, so the folder's mode alone makes the open fail; a server
    // starting in that folder gets the same 5.
    EXPECT_FALSE(ControlDeviceHandle::Open("\\\\.\\Global\\TestControl", false, status));
    EXPECT_EQ(status, 5u);
    ControlDeviceServer second;
    EXPECT_EQ(second.Start("Second", handler, {}), 5u);
    ::chmod(RunFolder().c_str(), 0755);
}

TEST_F(ControlDevice, AServerReplacesOnlyStaleEndpoints)
{
    ControlDeviceServer second;
    EXPECT_EQ(second.Start("TestControl", handler, {}), 183u);  // served already
    EXPECT_EQ(second.Start("bad/name", handler, {}), 123u);

    std::filesystem::create_directories(EndpointPath("Folder"));
    EXPECT_EQ(second.Start("Folder", handler, {}), 183u);  // not an endpoint: left alone

    // The running server has to go first: it holds the path, and bind fails on a path that exists.
    server.Stop();
    const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, EndpointPath("TestControl").c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    EXPECT_EQ(second.Start("TestControl", handler, {}), 0u);
    struct stat status {};
    ASSERT_EQ(::stat(EndpointPath("TestControl").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    auto device = Open(false);
    EXPECT_EQ(device->Control(kEcho, Pattern(1, 0), {}, nullptr), 0u);
}

TEST_F(ControlDevice, PeersOfAnotherUserAreNotServed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    ::chmod(EndpointPath("TestControl").c_str(), 0666);
    ::chmod(root.Path().c_str(), 0755);
    // The modes set above let the other user reach the socket, so a refusal has to come from the
    // server. The child leaves through _exit, which keeps it from running the fixture's teardown
    // on the parent's files, and its exit code names the step that failed.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group changes first, because after setuid has given up root setgid would be refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        std::uint32_t status = 0;
        auto device = ControlDeviceHandle::Open("\\\\.\\Global\\TestControl", false, status);
        if (!device) {
            ::_exit(3);
        }
        // The server drops the connection: the request fails instead of being answered.
        ::_exit(device->Control(kEcho, {}, {}, nullptr) == 31 ? 0 : 4);
    }
    int result = 0;
    ASSERT_EQ(::waitpid(child, &result, 0), child);
    ASSERT_TRUE(WIFEXITED(result));
    EXPECT_EQ(WEXITSTATUS(result), 0);
}

}  // namespace
