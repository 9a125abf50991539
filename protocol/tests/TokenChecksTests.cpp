// The token checker alone, over a recording authenticator whose calls the tests hold.

#include "protocol/server/TokenChecks.h"

#include "agent_client/testing/RecordingAuthenticator.h"
#include "common/encoding/Base64.h"
#include "common/time/testing/ManualClock.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Dravik::Tervalis::Http::TokenChecksTests {
namespace {

using namespace std::chrono_literals;
using Morvane::Testing::RecordingAuthenticator;
using Refusal = std::optional<std::string>;

// Two different peers, so that a limit kept per user can be told from one shared by all users.
constexpr TokenChecks::PeerUser Someone = 65534;
constexpr TokenChecks::PeerUser Root = 0;

// One check's answer and the thread it came on.
struct Outcome {
    // Shared with the callback, so an answer that comes after the Outcome is gone still has a
    // promise to set. It must stay above future, whose initializer reads it.
    std::shared_ptr<std::promise<std::pair<Refusal, std::thread::id>>> promise =
        std::make_shared<std::promise<std::pair<Refusal, std::thread::id>>>();
    std::future<std::pair<Refusal, std::thread::id>> future = promise->get_future();

    // An Outcome serves one check: set_value throws std::future_error if the same promise is
    // answered twice.
    TokenChecks::Done Callback() const
    {
        // Copies the pointer instead of capturing this, so the callback does not depend on where
        // the Outcome lives.
        return [promise = promise](Refusal refusal) {
            promise->set_value({std::move(refusal), std::this_thread::get_id()});
        };
    }
    // The answer; the wait is bounded only to end a broken test.
    std::pair<Refusal, std::thread::id> Get()
    {
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        // get() leaves the future without a state, so the answer can be taken once and Ready has
        // to be asked before it.
        return future.get();
    }
    bool Ready() const { return future.wait_for(0s) == std::future_status::ready; }
};

class TokenChecking : public ::testing::Test {
protected:
    std::size_t Verifications(const std::string& token) const
    {
        // Kept in a variable so that begin and end belong to the same list.
        const auto calls = authenticator.Calls();
        return std::count(calls.begin(), calls.end(), "VerifyToken " + token);
    }
    void WaitUntilHeld(std::size_t calls) const
    {
        // Real time, because the manual clock stands still while the checker's workers run.
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (authenticator.HeldCalls() < calls && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(1ms);
        }
        // Equality also catches too many calls: waiting for 1 while 3 are held fails here.
        ASSERT_EQ(authenticator.HeldCalls(), calls);
    }

    RecordingAuthenticator authenticator;
    Common::Testing::ManualClock clock;
};

TEST_F(TokenChecking, OneVerificationServesEveryRequestOfItsTokenAndARefusalIsRememberedAWhile)
{
    authenticator.AcceptToken("good");
    TokenChecks checks(authenticator, clock);
    // Held before the first check, so all three requests arrive while one verification is still
    // open.
    authenticator.HoldCalls();
    std::vector<Outcome> outcomes(3);
    for (auto& outcome : outcomes) {
        checks.Check(Someone, "invented", outcome.Callback());
    }
    WaitUntilHeld(1);
    authenticator.ReleaseCalls();
    for (auto& outcome : outcomes) {
        EXPECT_EQ(outcome.Get().first, Refusal("Verification failed"));
    }
    EXPECT_EQ(Verifications("invented"), 1u);

    Outcome remembered;
    checks.Check(Someone, "invented", remembered.Callback());
    ASSERT_TRUE(remembered.Ready()) << "a remembered refusal is answered at once";
    // The thread id shows that the answer was given inside Check, on the caller's own thread.
    EXPECT_EQ(remembered.Get(), std::make_pair(Refusal("Verification failed"), std::this_thread::get_id()));
    EXPECT_EQ(Verifications("invented"), 1u);

    // One nanosecond past the limit, so the result does not depend on whether the limit itself
    // still counts as remembered.
    clock.Advance(TokenChecks::Limits{}.refusalMemory + 1ns);
    Outcome again;
    checks.Check(Someone, "invented", again.Callback());
    EXPECT_TRUE(again.Get().first);
    EXPECT_EQ(Verifications("invented"), 2u);

    Outcome good;
    checks.Check(Someone, "good", good.Callback());
    EXPECT_EQ(good.Get().first, std::nullopt);
}

TEST_F(TokenChecking, EveryRequestIsAnsweredInTimeAndAVerificationNobodyAwaitsIsNeverAsked)
{
    authenticator.AcceptToken("late");
    TokenChecks::Limits limits;
    limits.workers = 1;
    // The test does not move the manual clock, so this limit has to run out in real time.
    limits.answerWithin = 50ms;
    TokenChecks checks(authenticator, clock, limits);
    authenticator.HoldCalls();
    Outcome stuck;
    checks.Check(Someone, "stuck", stuck.Callback());
    // Makes sure "stuck" occupies the one worker before "queued" is sent; otherwise either could
    // be the one held.
    WaitUntilHeld(1);
    Outcome queued;
    checks.Check(Someone, "queued", queued.Callback());
    EXPECT_EQ(stuck.Get().first, Refusal("no answer within 50 ms"));
    EXPECT_EQ(queued.Get().first, Refusal("no answer within 50 ms"));

    authenticator.ReleaseCalls();
    Outcome late;
    checks.Check(Someone, "late", late.Callback());
    EXPECT_EQ(late.Get().first, std::nullopt);
    // Read after "late" is answered, when the one worker has come back for further work.
    EXPECT_EQ(Verifications("queued"), 0u);
}

TEST_F(TokenChecking, BeyondTheMostPendingAUsersFurtherTokensAreRefusedAtOnceAndAnotherUsersStillWait)
{
    TokenChecks::Limits limits;
    limits.workers = 1;
    // The worker takes "a", then "b" and "c" fill the two places, so "d" is refused while Root's
    // "e" still finds room.
    limits.mostPending = 2;
    TokenChecks checks(authenticator, clock, limits);
    authenticator.HoldCalls();
    std::vector<Outcome> outcomes(5);
    checks.Check(Someone, "a", outcomes[0].Callback());
    // Without this wait "a" might still count as pending, and "c" would be refused in place of
    // "d".
    WaitUntilHeld(1);
    checks.Check(Someone, "b", outcomes[1].Callback());
    checks.Check(Someone, "c", outcomes[2].Callback());
    checks.Check(Someone, "d", outcomes[3].Callback());
    checks.Check(Root, "e", outcomes[4].Callback());
    ASSERT_TRUE(outcomes[3].Ready());
    EXPECT_EQ(outcomes[3].Get().first, Refusal("too many tokens wait for verification"));
    EXPECT_FALSE(outcomes[4].Ready()) << "another user's token was refused for this user's";
    authenticator.ReleaseCalls();
    // Index 3 is left out because its answer was already taken above.
    for (const int i : {0, 1, 2, 4}) {
        EXPECT_EQ(outcomes[i].Get().first, Refusal("Verification failed")) << i;
    }
}

// A token whose payload (base64url of JSON) carries the claim "exp".
std::string TokenExpiringIn(std::chrono::seconds in)
{
    // Counted from the system clock in whole seconds since its epoch; a negative argument gives an
    // expiry in the past.
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         (std::chrono::system_clock::now() + in).time_since_epoch())
                         .count();
    return "eyJhbGciOiJSUzI1NiJ9." + Common::Base64UrlEncode(R"({"exp":)" + std::to_string(exp) + "}") + ".c2ln";
}

// An accepted token is remembered a few seconds, never beyond its expiry: a quick repeat is
// answered without the agent core, and a token the agent core would refuse by then (its keys made
// anew when it is served again) is asked of it again, not taken for minutes from memory.
TEST_F(TokenChecking, AnAcceptedTokenIsRememberedBrieflyAndNotBeyondItsExpiryWhateverAnotherUserSends)
{
    struct Case {
        const char* name;
        std::string token;
        // How long after its acceptance the token is asked again, and whether the agent core is.
        std::chrono::milliseconds after;
        bool verifiedAgain;
    };
    const auto memory = std::chrono::duration_cast<std::chrono::milliseconds>(TokenChecks::Limits{}.acceptanceMemory);
    ASSERT_LE(memory, 10s) << "an acceptance outlives a serve of the agent core";
    // The case expiring in 2s is asked again after 3s. That must lie within the memory, or the
    // memory running out would explain the second verification as well as the expiry does.
    ASSERT_GT(memory, 3s) << "the token expiring within it below expires beyond it";
    const std::vector<Case> cases{
        {"opaque, asked again at once", "opaque", 0ms, false},
        {"opaque, within the acceptance memory", "opaque", memory - 1ms, false},
        {"opaque, beyond the acceptance memory", "opaque", memory + 1ms, true},
        {"opaque, a minute after", "opaque", 60s, true},
        {"expiring beyond the acceptance memory", TokenExpiringIn(3600s), memory + 1ms, true},
        {"expiring within the acceptance memory, asked after", TokenExpiringIn(2s), 3s, true},
        {"expired", TokenExpiringIn(-10s), 0ms, true},
    };
    for (const Case& c : cases) {
        // A new authenticator for each case, so its list of calls starts empty and the index used
        // below has a meaning.
        RecordingAuthenticator core;
        core.AcceptToken(c.token);
        TokenChecks::Limits limits;
        limits.workers = 1;
        TokenChecks checks(core, clock, limits);

        // Another user's invented tokens hold the one worker and fill that user's queue.
        core.HoldCalls();
        std::vector<Outcome> invented(300);
        for (std::size_t i = 0; i < invented.size(); ++i) {
            checks.Check(Someone, "invented-" + std::to_string(i), invented[i].Callback());
        }
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (core.HeldCalls() < 1 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(1ms);
        }
        Outcome first;
        checks.Check(Root, c.token, first.Callback());
        EXPECT_FALSE(first.Ready()) << c.name << ": refused for another user's tokens";
        core.ReleaseCalls();
        EXPECT_EQ(first.Get().first, std::nullopt) << c.name;
        const auto calls = core.Calls();
        ASSERT_GE(calls.size(), 2u) << c.name;
        // Entry 0 is the invented token that held the worker; entry 1 must be Root's, although 299
        // other tokens were sent before it.
        EXPECT_EQ(calls[1], "VerifyToken " + c.token) << c.name << ": waited for more than one of another user's";
        for (auto& outcome : invented) {
            // All invented tokens are answered before the calls are counted again, so none of
            // their verifications falls into the difference below.
            outcome.Get();
        }

        clock.Advance(c.after);
        const auto before = core.Calls().size();
        Outcome again;
        checks.Check(Root, c.token, again.Callback());
        EXPECT_EQ(again.Get().first, std::nullopt) << c.name;
        EXPECT_EQ(core.Calls().size() - before, c.verifiedAgain ? 1u : 0u) << c.name;
    }
}

// What the heap holds in use, in bytes.
std::size_t HeapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    // Blocks obtained by mmap are counted in hblkhd and not in uordblks, so both are needed.
    return info.uordblks + info.hblkhd;
}

TEST_F(TokenChecking, TheRememberedRefusalsHoldAFewBytesEachWhateverTheTokensLength)
{
    TokenChecks checks(authenticator, clock);
    const std::size_t before = HeapInUse();
    constexpr std::size_t Tokens = 1024;
    // 16 rounds of 64 tokens; a round is answered in full before the next starts, so at most 64
    // wait at once.
    for (std::size_t round = 0; round < Tokens / 64; ++round) {
        std::vector<Outcome> outcomes(64);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            std::string token(8000, 'x');
            // The number makes the token unique: round 1 with i = 3 starts with "67-" and is 7987
            // characters long.
            token.replace(0, 16, std::to_string(round * 64 + i) + "-");
            checks.Check(Someone, token, outcomes[i].Callback());
        }
        for (auto& outcome : outcomes) {
            ASSERT_TRUE(outcome.Get().first);
        }
    }
    // The authenticator's own list holds the tokens in full and would outweigh what is measured.
    authenticator.ForgetCalls();
    // The minimum keeps the unsigned difference at 0 when the heap has shrunk below its first
    // size.
    const std::size_t held = HeapInUse() - std::min(HeapInUse(), before);
    // The bound is 524288 bytes, while the tokens themselves come to about 8 million.
    EXPECT_LT(held, Tokens * 512) << "the refusals of " << Tokens << " tokens of 8000 bytes hold " << held << " bytes";
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Http::TokenChecksTests
