/*
 * Checks how many connections the server lets one user hold, and all users together. Connections
 * are opened as different users and asked for one answer each: an answer means that the connection
 * was let in, none that it was refused. A place stays taken while its connection is open, so the
 * tests keep connections in vectors and free a place by resetting one. The refusals are also
 * checked in the log, where repeats of the same kind share a line. Acting as other users needs
 * root, and without it the tests are skipped.
 */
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
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Dravik::Http::Tests::PeerConnectionBoundTests {
namespace {

using Morvane::Testing::RawConnection;
using Morvane::Testing::ScopedLogCapture;

// The log texts expected below spell these ids out, so a change here must be made there too.
constexpr std::uint32_t kNobody = 65534;
constexpr std::uint32_t kOtherUser = 65533;

// A connection whose socket belongs to the user: made while the thread acts as that user, so the
// kernel's socket table names the user as its owner.
std::unique_ptr<RawConnection> ConnectAs(std::uint32_t user, std::uint16_t port)
{
    const auto ticket = Platform::BeginThreadImpersonation({user, user, {}});
    // The kernel notes a socket's owner when it is created, not when it connects. The object must
    // therefore be made between Begin and End, while Connect can follow once the thread is itself
    // again.
    auto connection = std::make_unique<RawConnection>();
    Platform::EndThreadImpersonation(ticket.id);
    EXPECT_TRUE(ticket.applied) << user;
    EXPECT_TRUE(connection->Connect(port)) << user;
    return connection;
}

// True when the server answers a request on the connection (and keeps it).
bool Answered(RawConnection& connection)
{
    // A refused connection may fail at the send or only at the read, depending on when the close
    // arrives; both count as not answered.
    return connection.Send(Get("/")) && connection.ReadResponse().has_value();
}

// The total comes in through the constructor so that a derived fixture can lower it before SetUp
// builds the server.
class PeerConnectionBound : public testing::Test {
protected:
    static constexpr std::uint32_t kBound = 3;

    explicit PeerConnectionBound(std::uint32_t total = ServerLimits::DefaultConnections) : total_(total) {}

    void SetUp() override
    {
        // Skipping here returns from SetUp and keeps the test body from running, so running_ may
        // stay null.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to open connections as other users";
        }
        running_ = std::make_unique<RunningServer>(Limits());
        // Every request handled gets this answer, so a missing one points to a refusal.
        running_->server().SetDefaultHandler(
            [](std::shared_ptr<ServerSessionInterface> session) { session->SendResponse({200, "ok", {}}); });
        running_->Start();
    }

    ServerLimits Limits() const
    {
        ServerLimits limits;
        limits.connectionsPerPeerUser = kBound;
        limits.connections = total_;
        return limits;
    }

    // Connections of the user, each asked once; how many were answered.
    std::size_t OpenAnswered(std::uint32_t user, std::size_t count, std::vector<std::unique_ptr<RawConnection>>& held)
    {
        std::size_t answered = 0;
        for (std::size_t index = 0; index < count; ++index) {
            // Each connection is asked before the next is opened, so the server has dealt with it
            // by then and the refused ones are the last. Refused connections are put in held too;
            // only the returned count tells them apart.
            held.push_back(ConnectAs(user, Port()));
            answered += Answered(*held.back()) ? 1 : 0;
        }
        return answered;
    }

    std::uint16_t Port() const { return running_->Port(); }

    // The captured lines that contain the text.
    std::size_t LinesWith(const std::string& text) const
    {
        std::size_t lines = 0;
        for (const auto& record : capture_.Records()) {
            lines += record.message.find(text) != std::string::npos ? 1 : 0;
        }
        return lines;
    }

    // Waits (bounded, for safety only) until a new connection of the user is served, as one ends
    // on the client's side before the server has read its end on its own thread.
    bool ServedOnceAPlaceIsFree(std::uint32_t user, std::vector<std::unique_ptr<RawConnection>>& held)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            auto next = ConnectAs(user, Port());
            // A refused attempt is closed at the end of its round, and the next round opens a new
            // one.
            if (Answered(*next)) {
                held.push_back(std::move(next));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    const std::uint32_t total_;
    // Declared before running_, so the capture outlives the server and takes in what it logs while
    // shutting down.
    ScopedLogCapture capture_;
    std::unique_ptr<RunningServer> running_;
};

TEST_F(PeerConnectionBound, AUserBeyondTheBoundIsClosedAtAcceptWhileOthersAndRootKeepTheirRoom)
{
    std::vector<std::unique_ptr<RawConnection>> nobody;
    EXPECT_EQ(OpenAnswered(kNobody, kBound, nobody), kBound);
    for (int extra = 0; extra < 2; ++extra) {
        auto refused = ConnectAs(kNobody, Port());
        // These are the fourth and fifth connections of a user who may hold three.
        EXPECT_FALSE(Answered(*refused)) << "connection " << kBound + extra + 1 << " of the user";
    }

    std::vector<std::unique_ptr<RawConnection>> other;
    EXPECT_EQ(OpenAnswered(kOtherUser, kBound, other), kBound) << "the bound is per user";
    std::vector<std::unique_ptr<RawConnection>> root;
    EXPECT_EQ(OpenAnswered(0, 3 * kBound, root), 3 * kBound) << "root (the server's own user here) has no bound";
    // A second request on each connection shows that the refusals did not disturb those already
    // held.
    for (const auto& held : nobody) {
        EXPECT_TRUE(Answered(*held)) << "the connections within the bound stay served";
    }

    EXPECT_EQ(LinesWith("[http] Refused a connection of user 65534"), 1u) << "one line a minute, whatever the number refused";
    EXPECT_TRUE(capture_.ContainsSubstring("holds 3 connections, the most one user may hold"));
}

TEST_F(PeerConnectionBound, AConnectionThatEndsGivesItsPlaceBack)
{
    std::vector<std::unique_ptr<RawConnection>> nobody;
    ASSERT_EQ(OpenAnswered(kNobody, kBound, nobody), kBound);
    // This leaves a null pointer at the front, so the vector must not be walked and dereferenced
    // afterwards.
    nobody.front().reset();

    EXPECT_TRUE(ServedOnceAPlaceIsFree(kNobody, nobody));
    auto beyond = ConnectAs(kNobody, Port());
    EXPECT_FALSE(Answered(*beyond)) << "the bound holds again with the new connection";
}

// A bound of all connections together, below what the users' own bounds would let them hold: the
// users with a bound share it less the room kept for root (2, half the total being less than a
// user's bound).
class TotalConnectionBound : public PeerConnectionBound {
protected:
    static constexpr std::uint32_t kTotal = 5;
    // Half of 5 is 2 in whole numbers, and 5 - 2 = 3. That equals kBound, so one user can fill the
    // whole share without passing its own bound.
    static constexpr std::uint32_t kShare = 3;

    TotalConnectionBound() : PeerConnectionBound(kTotal) {}
};

TEST_F(TotalConnectionBound, UsersShareTheTotalLessRootsRoomAndRootIsRefusedAtTheTotalUntilAConnectionEnds)
{
    std::vector<std::unique_ptr<RawConnection>> nobody;
    EXPECT_EQ(OpenAnswered(kNobody, kShare, nobody), kShare);
    std::vector<std::unique_ptr<RawConnection>> other;
    EXPECT_EQ(OpenAnswered(kOtherUser, 2, other), 0u) << "below its own bound, but the users' share is held";
    std::vector<std::unique_ptr<RawConnection>> root;
    // Root tries 5 - 3 + 2 = 4 connections and gets 2, which brings the total to 5.
    EXPECT_EQ(OpenAnswered(0, kTotal - kShare + 2, root), kTotal - kShare)
        << "root keeps its room, and counts towards the total";

    EXPECT_EQ(LinesWith("[http] Refused a connection of user 65533: users other than root and the server's own "
                        "hold 3 connections, the most they may hold together"),
              1u);
    EXPECT_EQ(LinesWith("[http] Refused a connection of user 0: the server holds 5 connections, the most all "
                        "users together may hold"),
              1u);
    EXPECT_EQ(LinesWith("[http] Refused a connection of"), 2u) << "one line a minute of each, whatever the number";

    // The users now hold 2 of their 3 and the server 4 of its 5, so one connection of the other
    // user fits under both bounds.
    nobody.front().reset();
    EXPECT_TRUE(ServedOnceAPlaceIsFree(kOtherUser, other)) << "a connection that ends gives its place back";
    auto beyond = ConnectAs(kOtherUser, Port());
    EXPECT_FALSE(Answered(*beyond)) << "the share holds again";
}

TEST_F(TotalConnectionBound, RootAloneIsRefusedAtTheTotal)
{
    std::vector<std::unique_ptr<RawConnection>> root;
    // Of 7 attempts 5 are answered: root passes the per-user bound of 3 but not the total.
    EXPECT_EQ(OpenAnswered(0, kTotal + 2, root), kTotal);
    EXPECT_TRUE(capture_.ContainsSubstring(
        "[http] Refused a connection of user 0: the server holds 5 connections, the most all users together may hold"));
}

}  // namespace
}  // namespace Morvane::Dravik::Http::Tests::PeerConnectionBoundTests
