// Every combination of flags the suspension record can hold for a process an earlier run left,
// decided by the next run under the settings that end and restore, and under those that wait for
// the user: each has one outcome of the table, and whatever the combination, nothing owed to the
// user's files is dropped without a line that says so, and a host is never stopped or ended whole.

#include "detection/manager/LeftOutcome.h"
#include "detection/tests/ManagerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The combinations the record can write: a host's flags only on a suspicious process's entry (the
// record notes a host as one), hosts only on an injector's.
std::vector<LeftSuspension> EveryCombination()
{
    std::vector<LeftSuspension> all;
    for (const LeftState state : {LeftState::Stopped, LeftState::Running, LeftState::Ended}) {
        for (const SuspensionCause cause :
             {SuspensionCause::Unknown, SuspensionCause::SuspiciousProcess, SuspensionCause::SuspectedCryptominer}) {
            for (const LeftSession session : {LeftSession::Unknown, LeftSession::Kept, LeftSession::Ended}) {
                for (unsigned flags = 0; flags < 64; ++flags) {
                    LeftSuspension left{Testing::MakeProcess(Left), cause, L"busyminer", state};
                    left.restoreOwed = (flags & 1) != 0;
                    left.userEnded = (flags & 2) != 0;
                    left.stopFailed = (flags & 4) != 0;
                    left.injectedCodeHeld = (flags & 8) != 0;
                    left.injectedCode = (flags & 16) != 0;
                    const bool injector = (flags & 32) != 0;
                    left.session = session;
                    const bool host = left.injectedCode || left.injectedCodeHeld;
                    if ((host || injector) && cause != SuspensionCause::SuspiciousProcess) {
                        continue;
                    }
                    if (host && injector) {
                        continue;
                    }
                    if (injector) {
                        left.hosts = {Testing::MakeProcess(Host, L"C:\\Tools\\editor.exe")};
                    }
                    all.push_back(left);
                }
            }
        }
    }
    return all;
}

std::string Describe(const LeftSuspension& left)
{
    static constexpr const char* states[] = {"stopped", "running", "ended"};
    static constexpr const char* causes[] = {"unknown", "suspicious", "miner"};
    static constexpr const char* sessions[] = {"session unknown", "session kept", "session ended"};
    std::string text = std::string(states[static_cast<int>(left.state)]) + ", " +
                       causes[static_cast<int>(left.cause)] + ", " + sessions[static_cast<int>(left.session)];
    for (const auto& [flag, name] : {std::pair{left.restoreOwed, "restoreOwed"}, {left.userEnded, "userEnded"},
                                     {left.stopFailed, "stopFailed"}, {left.injectedCodeHeld, "injectedCodeHeld"},
                                     {left.injectedCode, "injectedCode"}, {!left.hosts.empty(), "hosts"}}) {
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

TEST(LeftOutcomeTest, EveryCombinationTheRecordCanHoldHasOneOutcomeAndLosesNothingUnsaid)
{
    const std::vector<LeftSuspension> combinations = EveryCombination();
    ASSERT_GT(combinations.size(), 300u);
    for (const bool waitForUser : {false, true}) {
        for (const LeftSuspension& left : combinations) {
            SCOPED_TRACE((waitForUser ? "waiting for the user: " : "ending and restoring: ") + Describe(left));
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
            rig.record_->left = {left};
            rig.manager_.DecideLeftSuspensions({"SESSION-B", true});
            rig.restoration_->RunCompletions();
            rig.executor_.RunPending();

            const Lines calls = rig.sequence_.Lines();
            const std::string id = std::to_string(Left);
            const LeftOutcome outcome = LeftOutcomeOf(left).outcome;
            const bool lost = left.session == LeftSession::Ended;
            const bool host = left.injectedCode || left.injectedCodeHeld;
            const bool offered = HasPrefix(calls, "AddSuspicious");
            const bool restored = Has(calls, "RestoreFiles " + id + " reuse");

            // Said: every entry is named by at least one warning line.
            EXPECT_TRUE(rig.log_.ContainsSubstring("[" + id + " (internal)")) << testing::PrintToString(calls);
            if (lost) {
                EXPECT_FALSE(restored) << "the snapshots ended with the earlier session";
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
            if (outcome == LeftOutcome::Resume) {
                EXPECT_TRUE(Has(calls, "Resume " + id));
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
