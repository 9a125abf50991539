/*
 * Runs DriverApiClient against a control device served inside the test program and checks the
 * exact bytes that reach it. The fixture starts the server under the name "Drv10061" before each
 * test, and the recording device keeps every request and answers with whatever status and output
 * it holds at that moment. A test therefore sets the answer first, calls the client, and then
 * inspects the recorded requests. Requests get through only between a successful Init and Done.
 */
#include "kernel/win/framework/usermode/device/DriverApiClient.h"

#include "common/testing/ScopedMachineRoot.h"
#include "platform/device/ControlDeviceServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace Morvane::Kernel;
using namespace Morvane::Kernel::UserMode;
using namespace Morvane::Platform::Device;

namespace {

// A device that records each request and answers with a set status and output.
class RecordingDevice : public ControlRequestHandler {
public:
    struct Seen {
        std::uint32_t ioControlCode;
        std::vector<std::byte> input;
        std::uint32_t outputCapacity;
    };

    ControlAnswer HandleControlRequest(const ControlRequest& request) override
    {
        // The tests read and change these fields without taking the lock, so they may do so only
        // between requests.
        std::lock_guard lock(mutex);
        // The input bytes are copied, so they can still be compared after the call has returned.
        seen.push_back({request.ioControlCode, {request.input.begin(), request.input.end()}, request.outputCapacity});
        ControlAnswer answer;
        answer.status = status;
        answer.output = output;
        // The answer is cut to the caller's capacity but never padded: three bytes stay three for
        // a capacity of 8 and would become two for a capacity of 2. The returned count is taken
        // after this cut.
        answer.output.resize(std::min<std::size_t>(answer.output.size(), request.outputCapacity));
        answer.bytesReturned = static_cast<std::uint32_t>(answer.output.size());
        return answer;
    }

    std::mutex mutex;
    std::vector<Seen> seen;
    std::uint32_t status = 0;
    std::vector<std::byte> output;
};

std::vector<std::byte> Bytes(std::initializer_list<int> values)
{
    std::vector<std::byte> bytes;
    for (int v : values) {
        bytes.push_back(static_cast<std::byte>(v));
    }
    return bytes;
}

class ControlDeviceClient : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running without a server.
    void SetUp() override { ASSERT_EQ(server.Start("Drv10061", device, {}), 0u); }

    Morvane::Testing::ScopedMachineRoot root;
    RecordingDevice device;
    // Declared last so that it is destroyed first, while the device it was started with still
    // exists.
    ControlDeviceServer server;
};

TEST_F(ControlDeviceClient, TheSuffixFollowsTheNameUnlessItIsZero)
{
    EXPECT_EQ(DriverApiClient(L"Drv", 0, false).DevicePath(), "\\\\.\\Global\\Drv");
    DriverApiClient client(L"Drv", 10061, false);
    EXPECT_EQ(client.DevicePath(), "\\\\.\\Global\\Drv10061");
    EXPECT_EQ(client.Type(), 2u);
    EXPECT_EQ(client.Init(), 0u);
    EXPECT_EQ(DriverApiClient(L"Drv", 0, false).Init(), 2u);  // nobody serves "Drv"
}

TEST_F(ControlDeviceClient, OpeningAndClosingTwice)
{
    for (bool overlapped : {false, true}) {
        DriverApiClient client(L"Drv", 10061, overlapped);
        // A value no answer here produces: it must survive the call, since a client that is not
        // open leaves the output argument alone.
        std::uint32_t build = 77;
        EXPECT_EQ(client.GetBuildNumber(build), kDeviceNotOpen);
        EXPECT_EQ(build, 77u);
        EXPECT_EQ(client.EnableTrace(), kDeviceNotOpen);
        EXPECT_EQ(client.SendRequest(1, 0, nullptr, 0, nullptr, nullptr), 6u);
        EXPECT_EQ(client.Done(), kDeviceNotOpen);

        EXPECT_EQ(client.Init(), 0u);
        EXPECT_EQ(client.Init(), kDeviceAlreadyOpen);
        EXPECT_EQ(client.EnableTrace(), 0u);  // the first open stays usable
        EXPECT_EQ(client.Done(), 0u);
        EXPECT_EQ(client.Done(), kDeviceNotOpen);
        EXPECT_EQ(client.DisableTrace(), kDeviceNotOpen);
    }
}

TEST_F(ControlDeviceClient, FrameworkRequestsCarryTheirCodeAndData)
{
    DriverApiClient client(L"Drv", 10061, true);
    ASSERT_EQ(client.Init(), 0u);
    // Lambdas without captures convert to plain function pointers, so methods with different
    // arguments fit one table. EnableTraceFile has a far larger payload and is tested separately.
    struct Case {
        std::uint32_t (*send)(DriverApiClient&);
        std::uint32_t code;
        std::vector<std::byte> data;
    };
    const Case cases[] = {
        {[](DriverApiClient& c) { return c.TakeApiControl(); }, 17, {}},
        {[](DriverApiClient& c) { return c.ReturnApiControl(); }, 18, {}},
        {[](DriverApiClient& c) { return c.EnableTrace(); }, 19, {}},
        {[](DriverApiClient& c) { return c.DisableTrace(); }, 20, {}},
        {[](DriverApiClient& c) { return c.EnableTraceLevels(0x0D); }, 21, Bytes({0x0D, 0, 0, 0})},
        {[](DriverApiClient& c) { return c.DisableTraceLevels(0x01020304); }, 22, Bytes({4, 3, 2, 1})},
        {[](DriverApiClient& c) { return c.EnableIoControlSeh(); }, 23, {}},
        {[](DriverApiClient& c) { return c.DisableIoControlSeh(); }, 24, {}},
        {[](DriverApiClient& c) { return c.DisableTraceFile(); }, 26, {}},
        {[](DriverApiClient& c) { return c.EnableTraceDebugger(); }, 27, {}},
        {[](DriverApiClient& c) { return c.DisableTraceDebugger(); }, 28, {}},
    };
    for (const Case& c : cases) {
        // Emptied on each pass so that the size check proves one call sends exactly one request.
        device.seen.clear();
        EXPECT_EQ(c.send(client), 0u) << c.code;
        ASSERT_EQ(device.seen.size(), 1u);
        EXPECT_EQ(device.seen[0].ioControlCode, 0x8021240Bu);
        // All framework requests share one control code; the four little-endian bytes at the front
        // of the input tell them apart. Code 17 is sent as 17, 0, 0, 0, and a level mask of
        // 0x01020304 follows as 4, 3, 2, 1.
        std::vector<std::byte> expected = Bytes({static_cast<int>(c.code), 0, 0, 0});
        expected.insert(expected.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(device.seen[0].input, expected) << c.code;
    }
    device.status = 1359;
    EXPECT_EQ(client.EnableTrace(), 1359u);  // the driver's status, unchanged
}

TEST_F(ControlDeviceClient, TheBuildNumberIsHandedOverWhateverTheStatus)
{
    DriverApiClient client(L"Drv", 10061, false);
    ASSERT_EQ(client.Init(), 0u);
    // Little-endian: 0x4D + 0x27 * 256 = 77 + 9984 = 10061.
    device.output = Bytes({0x4D, 0x27, 0, 0});  // 10061
    std::uint32_t build = 0;
    EXPECT_EQ(client.GetBuildNumber(build), 0u);
    EXPECT_EQ(build, 10061u);
    EXPECT_EQ(device.seen.back().outputCapacity, 4u);
    // A failing status does not stop the output from being stored, so the caller must look at the
    // status before using the number.
    device.status = 31;
    device.output = Bytes({1, 0, 0, 0});
    EXPECT_EQ(client.GetBuildNumber(build), 31u);
    EXPECT_EQ(build, 1u);
}

TEST_F(ControlDeviceClient, TheTraceFolderMustFitItsFieldWithItsPrefix)
{
    DriverApiClient client(L"Drv", 10061, false);
    ASSERT_EQ(client.Init(), 0u);
    const std::wstring folder = L"C:\\ProgramData\\Morvane\\DriverLogs\\";
    ASSERT_EQ(client.EnableTraceFile(folder), 0u);
    const auto& input = device.seen.back().input;
    // Four bytes of request code, then a fixed field of 256 UTF-16 units.
    ASSERT_EQ(input.size(), 4u + 512u);
    const std::u16string expected = u"\\??\\C:\\ProgramData\\Morvane\\DriverLogs\\";
    std::u16string sent(256, u'\0');
    std::memcpy(sent.data(), input.data() + 4, 512);
    EXPECT_EQ(sent.substr(0, expected.size()), expected);
    // The rest of the field must be zero, which also terminates the path.
    EXPECT_EQ(sent.find_first_not_of(u'\0', expected.size()), std::u16string::npos);

    device.seen.clear();
    // The prefix takes 4 units and the terminator 1, so 4 + 251 + 1 = 256 just fits. One more
    // character would need 257 and is refused before anything is sent.
    EXPECT_EQ(client.EnableTraceFile(std::wstring(251, L'a')), 0u);
    EXPECT_EQ(device.seen.size(), 1u);
    EXPECT_EQ(client.EnableTraceFile(std::wstring(252, L'a')), 87u);
    EXPECT_EQ(device.seen.size(), 1u);  // nothing sent
}

TEST_F(ControlDeviceClient, ProductRequestsCarryInputOutputAndReturnedBytes)
{
    for (bool overlapped : {false, true}) {
        DriverApiClient client(L"Drv", 10061, overlapped);
        ASSERT_EQ(client.Init(), 0u);
        device.seen.clear();
        device.output = Bytes({9, 8, 7});
        const std::uint8_t input[] = {1, 2};
        std::uint8_t output[8] = {};
        std::uint32_t returned = 0;
        EXPECT_EQ(client.SendRequest(5, sizeof(input), input, sizeof(output), output, &returned), 0u);
        EXPECT_EQ(returned, 3u);
        EXPECT_EQ(output[0], 9);
        EXPECT_EQ(output[2], 7);
        // Only the three returned bytes are written; the rest of the caller's buffer keeps its
        // zeros.
        EXPECT_EQ(output[3], 0);
        ASSERT_EQ(device.seen.size(), 1u);
        EXPECT_EQ(device.seen[0].ioControlCode, 0x80212407u);
        EXPECT_EQ(device.seen[0].input, Bytes({5, 0, 0, 0, 1, 2}));
        EXPECT_EQ(device.seen[0].outputCapacity, 8u);
    }
}

}  // namespace
