// The management server made by the factories, driven over the loopback address.

#include "service/windows/assembly/ManagementServerFactories.h"
#include "service/windows/assembly/NamedExecutors.h"

#include "agent_client/testing/RecordingAuthenticator.h"
#include "common/async/Executor.h"
#include "common/time/Clock.h"
#include "common/time/PosixTimeAdjustor.h"
#include "http/Server.h"
#include "http/testing/RawConnection.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protocol/testing/RecordingUserAlerter.h"
#include "protocol/tests/ScriptedRequestHandler.h"
#include "restoration/testing/RecordingFileInfoProvider.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis::Backend::Windows;

// Checks the management server from its factories: a real request over loopback, the port
// conversion, and how connection counts relate to the process's descriptor limit. In the first
// test the library server is created on the http executor and then moved into the management
// server, which is started before the two executor threads run. The descriptor tests cover both
// directions: the limit that the connections need, and the connections that a given limit allows.
TEST(ManagementServerFactories, ServerAnswersTheHealthCheckOnLoopbackWithTheSettingsFlags)
{
    Tervalis::Cfg::Tervalis settings;
    settings.HTTP.Port = 0;  // a free port
    settings.AuthFailureAlertIntervalSeconds = 60;
    settings.AuthenticationRequired = true;

    auto httpExecutor = CreateNamedExecutor("http");
    Async::Executor serviceExecutor{"TervalisService"};
    Morvane::Testing::RecordingAuthenticator authenticator;
    Tervalis::Testing::RecordingUserAlerter alerter;
    Common::Clock clock;

    auto library = CreateLibraryServer(settings, *httpExecutor);
    // The server is moved into the management server below, so a plain pointer is kept to ask for
    // the port later. It owns nothing.
    Http::Server* libraryServer = library.get();
    auto server = CreateManagementServer(
        settings, serviceExecutor, std::make_shared<Tervalis::Protection::Testing::RecordingProcessInfoCollection>(),
        std::make_shared<Tervalis::Metrics::Testing::RecordingStatisticsCollector>(),
        std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>(),
        std::make_unique<Tervalis::Http::Testing::ScriptedRequestHandler>(), std::move(library), authenticator,
        std::make_shared<Common::PosixTimeAdjustor>(), alerter, clock);
    EXPECT_TRUE(server->IsAuthenticationRequired());

    server->Start();
    std::thread httpThread([&] { httpExecutor->Run(); });
    std::thread serviceThread([&] { serviceExecutor.Run(); });
    std::promise<void> running;
    // The wait ends once this task has run, which shows that the http thread is processing work
    // before the client connects.
    httpExecutor->Post([&running] { running.set_value(); });
    running.get_future().wait();

    // The health check needs no token, even with authentication required.
    ASSERT_NE(libraryServer->LocalPort(), 0);
    // The settings ask for port 0, so the system picks the port and the client has to read the
    // real one from the server.
    Morvane::Testing::RawConnection connection(libraryServer->LocalPort());
    EXPECT_TRUE(connection.Send("GET /api/tervalis/v2/healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string health = connection.ReadResponse().value_or("");
    // rfind from position 0 tests only the start of the text, so headers and body may vary.
    EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << health;

    // The service executor ends first. The server is then stopped while the http executor still
    // runs, and only after that does the http executor stop. Both threads must be joined before
    // they go out of scope, or std::thread ends the process.
    serviceExecutor.Stop();
    serviceThread.join();
    server->Stop();
    httpExecutor->Stop();
    httpThread.join();
}

TEST(ManagementServerFactories, PortIsTheSettingsPortAsSixteenBits)
{
    Tervalis::Cfg::Tervalis settings;
    settings.HTTP.Port = 8080;
    EXPECT_EQ(ManagementPort(settings), 8080);
    // The largest value that sixteen bits can hold must come through unchanged.
    settings.HTTP.Port = 65535;
    EXPECT_EQ(ManagementPort(settings), 65535);
}

TEST(ManagementServerFactories, TheLibraryServerComesWithTheDescriptorsItsConnectionBoundNeeds)
{
    // The limit belongs to the whole process, so the original is kept and put back at the end for
    // the tests that follow.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // Only the soft limit is lowered, and not above the hard one, which setrlimit would reject.
    // The hard limit stays as it is, because an unprivileged process could not raise it again.
    const rlimit lowered{std::min<rlim_t>(1024, original.rlim_max), original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    const std::uint64_t need = ManagementDescriptorNeed(Http::ServerLimits::DefaultConnectionsPerPeerUser);
    EXPECT_EQ(need, 65536u);
    Tervalis::Cfg::Tervalis settings;
    auto httpExecutor = CreateNamedExecutor("http");
    // Creating the library server raises the descriptor limit as a side effect, which is checked
    // next.
    const auto library = CreateLibraryServer(settings, *httpExecutor);
    rlimit raised{};
    ::getrlimit(RLIMIT_NOFILE, &raised);
    // Without the right to raise the hard limit, the soft one goes as far as the hard one.
    EXPECT_EQ(raised.rlim_cur, std::min<rlim_t>(need, raised.rlim_max));
    ::setrlimit(RLIMIT_NOFILE, &original);
}

TEST(ManagementServerFactories, TheConnectionsOfAllUsersLeaveTheServiceItsOwnDescriptors)
{
    // The service keeps 4096 descriptors for itself: 20000 leaves 15904. Below 8192 it takes half,
    // rounded down for the connections, so 8191 gives 4095. At 8192 both rules give 4096, so the
    // bound has no jump. Results too large for 32 bits are capped.
    const struct {
        std::uint64_t limit;
        std::uint32_t bound;
    } cases[] = {
        {65536, 61440},  // 240 users at their bound of 256
        {20000, 15904},
        {8192, 4096},
        {8191, 4095},  // below twice the service's own: half for each
        {1024, 512},
        {0, 0},
        {UINT64_MAX, UINT32_MAX},  // no limit
    };
    for (const auto& row : cases) {
        EXPECT_EQ(ManagementConnectionBound(row.limit), row.bound) << "descriptor limit " << row.limit;
    }
    EXPECT_EQ(ManagementConnectionBound(65536), Http::ServerLimits::DefaultConnections);
}

}  // namespace
