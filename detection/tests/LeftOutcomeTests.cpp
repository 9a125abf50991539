// Every combination of flags the suspension record can hold for a process an earlier run left:
// each has the outcome its flags call for, as this test states it (not read from the table under
// test), and, decided by the next run under the settings that end and restore and under those
// that wait for the user, nothing owed to the user's files is dropped without a line that says
// so, a host is never stopped or ended whole, nothing is done to a process that holds the pid of
// an ended one now (it is decided by the driver's id for it, as any ended process), and nothing of
// a driver session that has ended is left stopped.

#include "detection/manager/LeftOutcome.h"
#include "detection/tests/ManagerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::LeftOutcomeTests {
namespace {

using Protection::LeftSession;
using Protection::LeftState;
using Protection::LeftSuspension;
using Protection::SuspensionCause;
using Lines = std::vector<std::string>;

constexpr std::uint64_t Left = 7;
constexpr std::uint64_t Host = 8;
// The process that holds the ended one's pid now: another id.
constexpr std::uint64_t Innocent = 9;

// An entry of the record, and whether another process holds the pid of its ended process now.
struct Combination {
    LeftSuspension left;
    bool pidTaken = false;
};

// The combinations the record can write: a host's flags only on a suspicious process's entry (the
// record notes a host as one), hosts only on an injector's (running, or ended); a stop that was
// not confirmed; a taken pid only for a process that has ended.
std::vector<Combination> EveryCombination()
{
    std::vector<Combination> all;
    for (const LeftState state : {LeftState::Stopped, LeftState::Running, LeftState::Ended}) {
        for (const SuspensionCause cause :
             {SuspensionCause::Unknown, SuspensionCause::SuspiciousProcess, SuspensionCause::SuspectedCryptominer}) {
            for (const LeftSession session : {LeftSession::Unknown, LeftSession::Kept, LeftSession::Ended}) {
                for (unsigned flags = 0; flags < 512; ++flags) {
                    LeftSuspension left{Testing::MakeProcess(Left, L"C:\\Tools\\busyworker.exe", Left), cause,
                                        L"busyminer", state};
                    left.restoreOwed = (flags & 1) != 0;
                    left.userEnded = (flags & 2) != 0;
                    left.stopFailed = (flags & 4) != 0;
                    left.injectedCodeHeld = (flags & 8) != 0;
                    left.injectedCode = (flags & 16) != 0;
                    const bool injector = (flags & 32) != 0;
                    left.stopConfirmed = (flags & 64) == 0;
                    const bool pidTaken = (flags & 128) != 0;
                    const bool hostEnded = (flags & 256) != 0;
                    left.session = session;
                    const bool host = left.injectedCode || left.injectedCodeHeld;
                    if ((host || injector) && cause != SuspensionCause::SuspiciousProcess) {
                        continue;
                    }
                    if ((host && injector) || (pidTaken && state != LeftState::Ended) ||
                        (hostEnded && !injector)) {
                        continue;
                    }
                    if (injector) {
                        left.hosts = {Testing::MakeProcess(Host, L"C:\\Tools\\editor.exe", Host)};
                        left.hosts.front().running = !hostEnded;
                    }
                    all.push_back({left, pidTaken});
                }
            }
        }
    }
    return all;
}

// The outcome each combination calls for, stated apart from the table: by the session first,
// then by what the entry is, then by what became of the process.
LeftOutcome Expected(const LeftSuspension& left)
{
    const bool host = left.injectedCode || left.injectedCodeHeld;
    const bool suspicious = left.cause == SuspensionCause::SuspiciousProcess;
    const auto decided = [&] {
        if (host) {
            return LeftOutcome::DecideHostAgain;
        }
        if (suspicious) {
            return left.hosts.empty() ? LeftOutcome::DecideAgain : LeftOutcome::DecideInjectorAgain;
        }
        return left.cause == SuspensionCause::SuspectedCryptominer ? LeftOutcome::DecideMinerAgain
                                                                   : LeftOutcome::Resume;
    };
    if (left.session == LeftSession::Ended) {
        // Nothing of that session can be restored: an ended process is named and forgotten, one
        // that is left is decided without those files.
        const bool judged = left.restoreOwed || left.userEnded || host || suspicious;
        return left.state == LeftState::Ended && judged ? LeftOutcome::ForgetLost : decided();
    }
    if (host) {
        if (left.userEnded) {
            return left.state == LeftState::Ended ? LeftOutcome::OfferAgain : LeftOutcome::OfferHostAgain;
        }
        if (left.state == LeftState::Ended && left.restoreOwed) {
            return LeftOutcome::RestoreOwed;
        }
        if (left.state == LeftState::Ended && left.injectedCodeHeld) {
            return LeftOutcome::NameEndedHost;
        }
        return LeftOutcome::DecideHostAgain;
    }
    // A process still stopped was held for the decision that owed the restore or waited for the
    // user: that decision had not run to its end, and is taken again.
    if (left.state != LeftState::Stopped && left.restoreOwed) {
        return LeftOutcome::RestoreOwed;
    }
    if (left.state != LeftState::Stopped && left.userEnded) {
        return LeftOutcome::OfferAgain;
    }
    return decided();
}

std::string Describe(const Combination& combination)
{
    const LeftSuspension& left = combination.left;
    static constexpr const char* states[] = {"stopped", "running", "ended"};
    static constexpr const char* causes[] = {"unknown", "suspicious", "miner"};
    static constexpr const char* sessions[] = {"session unknown", "session kept", "session ended"};
    std::string text = std::string(states[static_cast<int>(left.state)]) + ", " +
                       causes[static_cast<int>(left.cause)] + ", " + sessions[static_cast<int>(left.session)];
    const bool hostEnded = !left.hosts.empty() && !left.hosts.front().running;
    for (const auto& [flag, name] :
         {std::pair{left.restoreOwed, "restoreOwed"}, {left.userEnded, "userEnded"}, {left.stopFailed, "stopFailed"},
          {left.injectedCodeHeld, "injectedCodeHeld"}, {left.injectedCode, "injectedCode"},
          {!left.hosts.empty() && !hostEnded, "hosts (running)"}, {hostEnded, "hosts (ended)"},
          {!left.stopConfirmed, "stop not confirmed"}, {combination.pidTaken, "pid taken"}}) {
        if (flag) {
            text += std::string(", ") + name;
        }
    }
    return text + " -> " + LeftOutcomeName(LeftOutcomeOf(left).outcome);
}

bool Has(const Lines& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasPrefix(const Lines& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

TEST(LeftOutcomeTest, EachCombinationHasTheOutcomeItsFlagsCallFor)
{
    const std::vector<Combination> combinations = EveryCombination();
    std::set<LeftOutcome> reached;
    for (const Combination& combination : combinations) {
        const LeftRow& row = LeftOutcomeOf(combination.left);
        EXPECT_EQ(LeftOutcomeName(row.outcome), std::string(LeftOutcomeName(Expected(combination.left))))
            << Describe(combination) << " (row \"" << row.why << "\")";
        reached.insert(row.outcome);
    }
    // Every outcome is reached by some combination, and every row decides some combination.
    EXPECT_EQ(reached.size(), 10u);
    for (const LeftRow& row : LeftOutcomeTable()) {
        EXPECT_TRUE(std::any_of(combinations.begin(), combinations.end(),
                                [&row](const Combination& each) { return &LeftOutcomeOf(each.left) == &row; }))
            << "no combination reaches the row \"" << row.why << "\"";
    }
}

TEST(LeftOutcomeTest, EveryCombinationTheRecordCanHoldHasOneOutcomeAndLosesNothingUnsaid)
{
    const std::vector<Combination> combinations = EveryCombination();
    ASSERT_GT(combinations.size(), 1000u);
    for (const bool waitForUser : {false, true}) {
        for (const Combination& combination : combinations) {
            const LeftSuspension& left = combination.left;
            SCOPED_TRACE((waitForUser ? "waiting for the user: " : "ending and restoring: ") + Describe(combination));
            Testing::ManagerRig rig;
            rig.Configure(waitForUser ? Testing::DocumentFlags{true, false, false}
                                      : Testing::DocumentFlags{false, true, true});
            auto rules = std::make_shared<CryptominingProtection::Rules::Cfg::CryptominerRules>();
            rules->WaitForUserAction = waitForUser;
            rules->AutoTerminate = !waitForUser;
            rig.manager_.Update(nullptr, rules);
            rig.suspender_.refused = {"TerminateInjectedThreads " + std::to_string(Left),
                                      "TerminateInjectedThreads " + std::to_string(Host)};
            rig.restoration_->modifiedByProcess[Left] = {L"C:\\Data\\a.txt"};
            rig.restoration_->modifiedByProcess[Host] = {L"C:\\Data\\b.txt"};
            if (combination.pidTaken) {
                // Its pid belongs to another process now, which the driver names by an id of its own.
                rig.processes_.AddProcess(Testing::MakeProcess(Innocent, L"C:\\Tools\\innocent.exe", Left));
                rig.restoration_->modifiedByProcess[Innocent] = {L"C:\\Data\\innocent.txt"};
            }
            rig.record_->left = {left};
            rig.manager_.DecideLeftSuspensions({"SESSION-B", true});
            rig.restoration_->RunCompletions();
            rig.executor_.RunPending();

            const Lines calls = rig.sequence_.Lines();
            const std::string id = std::to_string(Left);
            const LeftOutcome outcome = Expected(left);
            const bool lost = left.session == LeftSession::Ended;
            for (const std::string& call : calls) {
                EXPECT_EQ(call.find(" " + std::to_string(Innocent)), std::string::npos)
                    << call << ": acts on the process that holds the ended one's pid now";
            }
            const bool host = left.injectedCode || left.injectedCodeHeld;
            const bool offered = HasPrefix(calls, "AddSuspicious");
            const bool restored = Has(calls, "RestoreFiles " + id + " reuse");

            // Said: every entry is named by at least one warning line.
            EXPECT_TRUE(rig.log_.ContainsSubstring("[" + id + " (internal)")) << testing::PrintToString(calls);
            if (lost) {
                // What it changed in the earlier session is named as lost (what it changed in this
                // one is restored as the settings say).
                if (left.restoreOwed || left.userEnded || outcome == LeftOutcome::ForgetLost) {
                    EXPECT_TRUE(rig.log_.ContainsSubstring("can no longer be restored"));
                }
            } else if (left.restoreOwed && (host || left.state != LeftState::Stopped)) {
                // A restore under way (also one the user asked for) is done.
                EXPECT_TRUE(restored || offered) << testing::PrintToString(calls);
            } else if (left.userEnded && (host || left.state != LeftState::Stopped)) {
                EXPECT_TRUE(offered) << "the user's threat is offered again until its files are restored";
            } else if (outcome == LeftOutcome::NameEndedHost) {
                // Ended with the run that held its code, its restore done or never asked.
                EXPECT_TRUE(rig.log_.ContainsSubstring("no restore of its files was owed"));
            } else if (left.cause == SuspensionCause::SuspiciousProcess) {
                // Decided again: offered while the settings wait, else its files (an injector's:
                // its hosts') restored.
                const std::string restoredOne = left.hosts.empty() ? id : std::to_string(Host);
                EXPECT_TRUE(waitForUser ? offered : Has(calls, "RestoreFiles " + restoredOne + " reuse"))
                    << testing::PrintToString(calls);
            }
            if (!left.hosts.empty() && !left.restoreOwed) {
                EXPECT_FALSE(Has(calls, "AddRestorationProcess " + id)) << "an injector's threat is of its hosts' files";
            }
            if (host) {
                EXPECT_FALSE(Has(calls, "Suspend " + id + " whole")) << "a host is held by its injected code alone";
                EXPECT_FALSE(Has(calls, "Adopt " + id));
                if (left.state != LeftState::Ended && outcome != LeftOutcome::ForgetLost) {
                    EXPECT_TRUE(Has(calls, "Suspend " + id + " injected")) << "its code runs again: held again";
                }
            }
            if (outcome == LeftOutcome::Resume && left.state != LeftState::Ended) {
                EXPECT_TRUE(Has(calls, "Resume " + id));
            }
            if (lost && left.state == LeftState::Stopped && !host) {
                // Ended, continued or offered as the settings say: never left stopped unnamed.
                EXPECT_TRUE(Has(calls, "Terminate " + id) || Has(calls, "Resume " + id) || offered)
                    << testing::PrintToString(calls);
            }
            // Given once: a second call decides nothing.
            rig.sequence_.Clear();
            rig.manager_.DecideLeftSuspensions();
            EXPECT_TRUE(rig.sequence_.Lines().empty());
        }
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection::LeftOutcomeTests
