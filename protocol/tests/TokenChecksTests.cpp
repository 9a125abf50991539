// The token checker alone, over a recording authenticator whose calls the tests hold.

#include "protocol/server/TokenChecks.h"

#include "agent_client/testing/RecordingAuthenticator.h"
#include "common/time/testing/ManualClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace Morvane::Dravik::Tervalis::Http::TokenChecksTests {
namespace {

using namespace std::chrono_literals;
using Morvane::Testing::RecordingAuthenticator;
using Refusal = std::optional<std::string>;

// One check's answer and the thread it came on.
struct Outcome {
    std::shared_ptr<std::promise<std::pair<Refusal, std::thread::id>>> promise =
        std::make_shared<std::promise<std::pair<Refusal, std::thread::id>>>();
    std::future<std::pair<Refusal, std::thread::id>> future = promise->get_future();

    TokenChecks::Done Callback() const
    {
        return [promise = promise](Refusal refusal) {
            promise->set_value({std::move(refusal), std::this_thread::get_id()});
        };
    }
    // The answer; the wait is bounded only to end a broken test.
    std::pair<Refusal, std::thread::id> Get()
    {
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }
    bool Ready() const { return future.wait_for(0s) == std::future_status::ready; }
};

class TokenChecking : public ::testing::Test {
protected:
    std::size_t Verifications(const std::string& token) const
    {
        const auto calls = authenticator.Calls();
        return std::count(calls.begin(), calls.end(), "VerifyToken " + token);
    }
    void WaitUntilHeld(std::size_t calls) const
    {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (authenticator.HeldCalls() < calls && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(authenticator.HeldCalls(), calls);
    }

    RecordingAuthenticator authenticator;
    Common::Testing::ManualClock clock;
};

TEST_F(TokenChecking, OneVerificationServesEveryRequestOfItsTokenAndARefusalIsRememberedAWhile)
{
    authenticator.AcceptToken("good");
    TokenChecks checks(authenticator, clock);
    authenticator.HoldCalls();
    std::vector<Outcome> outcomes(3);
    for (auto& outcome : outcomes) {
        checks.Check("invented", outcome.Callback());
    }
    WaitUntilHeld(1);
    authenticator.ReleaseCalls();
    for (auto& outcome : outcomes) {
        EXPECT_EQ(outcome.Get().first, Refusal("Verification failed"));
    }
    EXPECT_EQ(Verifications("invented"), 1u);

    Outcome remembered;
    checks.Check("invented", remembered.Callback());
    ASSERT_TRUE(remembered.Ready()) << "a remembered refusal is answered at once";
    EXPECT_EQ(remembered.Get(), std::make_pair(Refusal("Verification failed"), std::this_thread::get_id()));
    EXPECT_EQ(Verifications("invented"), 1u);

    clock.Advance(TokenChecks::Limits{}.refusalMemory + 1ns);
    Outcome again;
    checks.Check("invented", again.Callback());
    EXPECT_TRUE(again.Get().first);
    EXPECT_EQ(Verifications("invented"), 2u);

    Outcome good;
    checks.Check("good", good.Callback());
    EXPECT_EQ(good.Get().first, std::nullopt);
}

TEST_F(TokenChecking, EveryRequestIsAnsweredInTimeAndAVerificationNobodyAwaitsIsNeverAsked)
{
    authenticator.AcceptToken("late");
    TokenChecks::Limits limits;
    limits.workers = 1;
    limits.answerWithin = 50ms;
    TokenChecks checks(authenticator, clock, limits);
    authenticator.HoldCalls();
    Outcome stuck;
    checks.Check("stuck", stuck.Callback());
    WaitUntilHeld(1);
    Outcome queued;
    checks.Check("queued", queued.Callback());
    EXPECT_EQ(stuck.Get().first, Refusal("no answer within 50 ms"));
    EXPECT_EQ(queued.Get().first, Refusal("no answer within 50 ms"));

    authenticator.ReleaseCalls();
    Outcome late;
    checks.Check("late", late.Callback());
    EXPECT_EQ(late.Get().first, std::nullopt);
    EXPECT_EQ(Verifications("queued"), 0u);
}

TEST_F(TokenChecking, BeyondTheMostPendingFurtherTokensAreRefusedAtOnce)
{
    TokenChecks::Limits limits;
    limits.workers = 1;
    limits.mostPending = 2;
    TokenChecks checks(authenticator, clock, limits);
    authenticator.HoldCalls();
    std::vector<Outcome> outcomes(4);
    checks.Check("a", outcomes[0].Callback());
    WaitUntilHeld(1);
    checks.Check("b", outcomes[1].Callback());
    checks.Check("c", outcomes[2].Callback());
    checks.Check("d", outcomes[3].Callback());
    ASSERT_TRUE(outcomes[3].Ready());
    EXPECT_EQ(outcomes[3].Get().first, Refusal("too many tokens wait for verification"));
    authenticator.ReleaseCalls();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(outcomes[i].Get().first, Refusal("Verification failed")) << i;
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Http::TokenChecksTests
