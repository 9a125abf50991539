#include "http/Server.h"
#include "http/testing/RawConnection.h"
#include "http/tests/RunningServer.h"
#include "http/tests/WireText.h"

#include "common/testing/LogCapture.h"
#include "platform/process/ThreadImpersonation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace Morvane::Dravik::Http::Tests::PeerConnectionBoundTests {
namespace {

using Morvane::Testing::RawConnection;
using Morvane::Testing::ScopedLogCapture;

constexpr std::uint32_t kNobody = 65534;
constexpr std::uint32_t kOtherUser = 65533;

// A connection whose socket belongs to the user: made while the thread acts as that user, so the
// kernel's socket table names the user as its owner.
std::unique_ptr<RawConnection> ConnectAs(std::uint32_t user, std::uint16_t port)
{
    const auto ticket = Platform::BeginThreadImpersonation({user, user, {}});
    auto connection = std::make_unique<RawConnection>();
    Platform::EndThreadImpersonation(ticket.id);
    EXPECT_TRUE(ticket.applied) << user;
    EXPECT_TRUE(connection->Connect(port)) << user;
    return connection;
}

// True when the server answers a request on the connection (and keeps it).
bool Answered(RawConnection& connection)
{
    return connection.Send(Get("/")) && connection.ReadResponse().has_value();
}

class PeerConnectionBound : public testing::Test {
protected:
    static constexpr std::uint32_t kBound = 3;

    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to open connections as other users";
        }
        running_ = std::make_unique<RunningServer>(Limits());
        running_->server().SetDefaultHandler(
            [](std::shared_ptr<ServerSessionInterface> session) { session->SendResponse({200, "ok", {}}); });
        running_->Start();
    }

    static ServerLimits Limits()
    {
        ServerLimits limits;
        limits.connectionsPerPeerUser = kBound;
        return limits;
    }

    // Connections of the user, each asked once; how many were answered.
    std::size_t OpenAnswered(std::uint32_t user, std::size_t count, std::vector<std::unique_ptr<RawConnection>>& held)
    {
        std::size_t answered = 0;
        for (std::size_t index = 0; index < count; ++index) {
            held.push_back(ConnectAs(user, Port()));
            answered += Answered(*held.back()) ? 1 : 0;
        }
        return answered;
    }

    std::uint16_t Port() const { return running_->Port(); }

    ScopedLogCapture capture_;
    std::unique_ptr<RunningServer> running_;
};

TEST_F(PeerConnectionBound, AUserBeyondTheBoundIsClosedAtAcceptWhileOthersAndRootKeepTheirRoom)
{
    std::vector<std::unique_ptr<RawConnection>> nobody;
    EXPECT_EQ(OpenAnswered(kNobody, kBound, nobody), kBound);
    for (int extra = 0; extra < 2; ++extra) {
        auto refused = ConnectAs(kNobody, Port());
        EXPECT_FALSE(Answered(*refused)) << "connection " << kBound + extra + 1 << " of the user";
    }

    std::vector<std::unique_ptr<RawConnection>> other;
    EXPECT_EQ(OpenAnswered(kOtherUser, kBound, other), kBound) << "the bound is per user";
    std::vector<std::unique_ptr<RawConnection>> root;
    EXPECT_EQ(OpenAnswered(0, 3 * kBound, root), 3 * kBound) << "root (the server's own user here) has no bound";
    for (const auto& held : nobody) {
        EXPECT_TRUE(Answered(*held)) << "the connections within the bound stay served";
    }

    std::size_t refusedLines = 0;
    for (const auto& record : capture_.Records()) {
        if (record.message.find("[http] Refused a connection of user 65534") != std::string::npos) {
            ++refusedLines;
        }
    }
    EXPECT_EQ(refusedLines, 1u) << "one line a minute, whatever the number refused";
    EXPECT_TRUE(capture_.ContainsSubstring("holds 3 connections, the most one user may hold"));
}

TEST_F(PeerConnectionBound, AConnectionThatEndsGivesItsPlaceBack)
{
    std::vector<std::unique_ptr<RawConnection>> nobody;
    ASSERT_EQ(OpenAnswered(kNobody, kBound, nobody), kBound);
    nobody.front().reset();

    // The server learns of the end when it reads it, on its own thread: a new connection may come
    // before that and be refused, one soon after it is served.
    bool served = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!served && std::chrono::steady_clock::now() < deadline) {
        auto next = ConnectAs(kNobody, Port());
        served = Answered(*next);
        if (served) {
            nobody.push_back(std::move(next));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(served);
    auto beyond = ConnectAs(kNobody, Port());
    EXPECT_FALSE(Answered(*beyond)) << "the bound holds again with the new connection";
}

}  // namespace
}  // namespace Morvane::Dravik::Http::Tests::PeerConnectionBoundTests
