// The protection session over the real libvardeno_driver_api.so and the driver stand-in served in
// this process: a driver that goes away and comes back.

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "protection/session/SessionId.h"
#include "protection/tests/InProcessStandIn.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Morvane::Dravik::Tervalis::Protection::SessionStandInTests {

namespace Sim = Morvane::Platform::DriverSim;
using Morvane::Testing::ScopedLogCapture;

namespace {

class SessionStandInTest : public Testing::InProcessStandIn {};

bool SameId(const Sim::SessionId& driver, const VardenoGuid& service)
{
    return std::memcmp(driver.data(), &service, driver.size()) == 0;
}

}  // namespace

TEST_F(SessionStandInTest, ASessionLostWithItsDriverIsReportedOffAndStartedAgainWhenTheDriverIsBack)
{
    ASSERT_TRUE(session->StartSession());
    session->MarkFlag();
    const VardenoGuid first = session->GetSessionId();
    ScopedLogCapture log;

    // The driver goes away, with its sessions and the library's handle to its device.
    InProcess().Stop();
    session->KeepSession();
    EXPECT_FALSE(session->IsSessionStarted()) << "no protection is reported that does not exist";
    EXPECT_FALSE(session->IsSessionCreated());
    EXPECT_FALSE(session->IsFlagMarked());
    session->KeepSession();
    EXPECT_FALSE(session->IsSessionStarted());
    EXPECT_EQ(log.SeverityOf("Lost the driver session (" + SessionIdText(first) +
                             "): Error code 31; protection is off until the driver answers again"),
              Morvane::Dravik::Logging::Severity::Error);

    // It is served again: the next check makes and starts a session on it.
    ServeInProcess();
    session->KeepSession();
    EXPECT_TRUE(session->IsSessionStarted());
    const auto sessions = Engine().Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions.front().state, Sim::SessionState::Started);
    EXPECT_TRUE(SameId(sessions.front().id, session->GetSessionId()));
    EXPECT_TRUE(log.Contains("Driver session (" + SessionIdText(session->GetSessionId()) +
                             ") started again: protection is back"));
    int lostLines = 0;
    for (const auto& message : log.Messages()) {
        lostLines += message.rfind("Lost the driver session", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(lostLines, 1);

    // Held: a later check changes nothing.
    session->KeepSession();
    EXPECT_TRUE(session->IsSessionStarted());
    EXPECT_EQ(Engine().Sessions().size(), 1u);
}

}  // namespace Morvane::Dravik::Tervalis::Protection::SessionStandInTests
