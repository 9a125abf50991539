// The service's trace session controller serves the trace bus endpoint of its machine root
// exactly while its session runs, and says so in the log.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/SharedCallLog.h"
#include "cryptomining/providers/windows/EtwController.h"
#include "cryptomining/providers/windows/testing/RecordingEtwController.h"
#include "cryptomining/providers/windows/testing/RecordingEtwProvider.h"
#include "platform/device/ControlEndpoint.h"
#include "platform/trace/TraceBinding.h"
#include "platform/trace/TraceBus.h"
#include "platform/trace/TraceBusServer.h"
#include "service/windows/assembly/EtwControllerFactory.h"
#include "service/windows/assembly/ServedEtwController.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

namespace Trace = Platform::Trace;
namespace Etw = CryptominingProtection::Providers::Windows;
using Morvane::Testing::ScopedLogCapture;

// Worked out at each call and not kept, since each test sets up a machine root of its own.
std::filesystem::path Endpoint()
{
    return Platform::Device::EndpointPath(Trace::kTraceBusEndpoint);
}

// True only for a socket whose mode is exactly 0600. The mask 07777 also keeps the setuid, setgid
// and sticky bits, so 0660 or 01600 gives false. False does not mean that the path is empty, which
// is why the tests check removal with exists().
bool Served()
{
    struct stat status {};
    return ::stat(Endpoint().c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && (status.st_mode & 07777) == 0600;
}

// Sends one message to the endpoint; the bus's answer.
std::uint32_t Send(const std::string& message)
{
    std::uint32_t status = 0;
    const int socket = Platform::Device::ConnectEndpoint(Trace::kTraceBusEndpoint, status);
    // All ones stands for a failed connection, a short send and a short answer alike, so a lost
    // message cannot pass for an accepted one, which is answered with 0.
    if (socket < 0) return ~0u;
    std::uint32_t answer = ~0u;
    // MSG_NOSIGNAL turns a peer that has closed into a failed send; otherwise SIGPIPE could end
    // the test process.
    if (::send(socket, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()) ||
        ::recv(socket, &answer, sizeof(answer), 0) != static_cast<ssize_t>(sizeof(answer)))
        answer = ~0u;
    ::close(socket);
    return answer;
}

class ServedEtwControllerTest : public ::testing::Test {
protected:
    ServedEtwControllerTest()
    {
        // The bus is shared by the whole process, so it is cleared before the controller is made
        // and again in the destructor; otherwise one test could leave state for the next.
        Trace::ResetTraceBus();
        auto inner = std::make_unique<Etw::Testing::RecordingEtwController>(calls_);
        // Taken before the move empties the pointer. The served controller owns the object, so
        // inner_ may be used only while controller_ lives.
        inner_ = inner.get();
        controller_ = std::make_unique<ServedEtwController>(std::move(inner));
    }
    ~ServedEtwControllerTest() override { Trace::ResetTraceBus(); }

    static std::string ServedLine()
    {
        return "Trace bus endpoint " + Endpoint().string() + " is served: events of other processes reach the trace session";
    }

    Morvane::Testing::ScopedMachineRoot root_;
    ScopedLogCapture log_;
    std::shared_ptr<Morvane::Testing::SharedCallLog> calls_ = std::make_shared<Morvane::Testing::SharedCallLog>();
    Etw::Testing::RecordingEtwController* inner_ = nullptr;
    std::unique_ptr<ServedEtwController> controller_;
};

TEST_F(ServedEtwControllerTest, TheEndpointIsServedOnceTheSessionRunsAndGoesBeforeTheSessionStops)
{
    EXPECT_FALSE(Served());
    ASSERT_TRUE(controller_->Start());
    EXPECT_TRUE(Served()) << "a socket of mode 0600 at " << Endpoint();
    EXPECT_TRUE(log_.Contains(ServedLine()));
    ASSERT_TRUE(controller_->Start());  // the settings again: nothing new
    // The second start still reaches the inner controller, as the call list below shows, but adds
    // no second line to the log.
    EXPECT_EQ(log_.Messages().size(), 1u);

    controller_->Stop();
    EXPECT_FALSE(std::filesystem::exists(Endpoint()));
    EXPECT_TRUE(log_.Contains("Trace bus endpoint " + Endpoint().string() + " is no longer served"));
    EXPECT_EQ(calls_->Calls(),
              (std::vector<std::string>{"EtwController::Start", "EtwController::Start", "EtwController::Stop"}));

    // Served again at the next start; the destructor ends serving before the session goes.
    ASSERT_TRUE(controller_->Start());
    EXPECT_TRUE(Served());
    controller_.reset();
    EXPECT_FALSE(std::filesystem::exists(Endpoint()));
    EXPECT_EQ(calls_->Calls().back(), "~EtwController");
}

TEST_F(ServedEtwControllerTest, WithoutARunningSessionOrWithTheEndpointTakenTheLogSaysWhyNothingIsServed)
{
    inner_->startResult = false;
    EXPECT_FALSE(controller_->Start());
    EXPECT_FALSE(std::filesystem::exists(Endpoint()));
    EXPECT_TRUE(log_.Contains("Trace bus endpoint " + Endpoint().string() +
                              " is not served: the trace session is not running"));

    // A file that is no endpoint sits at the path: the session runs without the endpoint.
    inner_->startResult = true;
    std::filesystem::create_directories(Endpoint().parent_path());
    // The temporary stream closes at the end of the statement, so the file is in place before the
    // start.
    std::ofstream(Endpoint()) << "not a socket";
    // The result follows the session and not the endpoint: the inner start succeeds, so this is
    // true though nothing can be served.
    EXPECT_TRUE(controller_->Start());
    EXPECT_TRUE(log_.ContainsSubstring("Trace bus endpoint " + Endpoint().string() +
                                       " could not be served; events of other processes do not reach the trace "
                                       "session: "));
    EXPECT_FALSE(log_.Contains(ServedLine()));
}

// The service's own controller: events sent to the endpoint reach its providers on the consumer
// thread; a refused event is one warning line, escaped, and the session goes on.
TEST(ServedEtwControllerSessionTest, EventsSentToTheEndpointReachTheProvidersAndRefusalsAreLoggedEscaped)
{
    const Morvane::Testing::ScopedMachineRoot root;
    Trace::ResetTraceBus();
    Trace::ResetTraceBinding();
    const auto dnsGuid = *Trace::ParseTraceGuid("1C95126E-7EEA-49A9-A3FE-A378B03DDB4D");
    auto dns = std::make_unique<Etw::Testing::RecordingEtwProvider>(L"DNS", dnsGuid);
    auto ip = std::make_unique<Etw::Testing::RecordingEtwProvider>(
        L"IP", *Trace::ParseTraceGuid("7DD42A49-5329-4832-8DFD-43D979153A88"));
    auto* dnsProvider = dns.get();
    const ScopedLogCapture log;
    auto controller = CreateEtwController(std::move(dns), std::move(ip));
    ASSERT_TRUE(controller->Start());

    // The message carries a backslash and an n, which JSON reads as a line break inside the key.
    // The log check below expects the two characters again, which keeps the warning on one line.
    EXPECT_EQ(Send("{\"provider\":\"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D\",\"event\":1,\"bad\\nkey\":1}"),
              Trace::kTraceInvalidParameter);
    EXPECT_EQ(Send(R"({"provider":"1C95126E-7EEA-49A9-A3FE-A378B03DDB4D","event":3008,"pid":42})"), 0u);
    // Delivery happens on the consumer thread, so the answer 0 does not mean that the provider has
    // the event yet. The refused event was sent first; a single event with id 3008 shows that it
    // was not passed on.
    const auto events = dnsProvider->WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].EventDescriptor.Id, 3008);
    EXPECT_EQ(events[0].ProcessId, 42u);
    EXPECT_TRUE(log.Contains("Trace bus: refused an event from a peer: unknown key \"bad\\nkey\""));
    controller.reset();
    EXPECT_FALSE(std::filesystem::exists(Endpoint()));
    Trace::ResetTraceBus();
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
