// A decision on a threat ended dead at each of its steps (the world and the runs of
// detection/tests/CrashWorld.h): the first run is stopped after each step that changes what is
// held or recorded, the world is left as a death leaves it, and the next run must leave every
// document the attack changed, before or after the restart, restored or its threat offered, end
// nothing that nobody asked to end, stop or hold no innocent process, leave no attacker's code
// running unheld and unoffered, hold nothing for ever, and name what a lost session lost.
//
// The dimensions, each named in the test's output:
//   - the attack: a plain attacker A (alone, or with an untrusted parent P, held and ended with
//     it by the family suspender); injected code in one host H; an injector I with its host H;
//   - the settings: ending and restoring; waiting for the user, who does not answer, or answers
//     TerminateProcess then RestoreFiles;
//   - the death at every step of the first run, or after it completed;
//   - what the driver tells again: the detection (a death during the decision, or the answer
//     came soon), or nothing (it came later);
//   - after the death: the session kept; the session lost (a new one, no snapshots); each ended
//     process's pid taken by an innocent process, the ended one named by the driver's own id for
//     it at the start or only after it (needs root to choose pids);
//   - the attacker's code runs on across the death and through the next run, changing a document
//     before each of its steps and once more after it settled (told to the service as a change),
//     until something holds or ends it.
// A threat the next run offers is answered with RestoreFiles, as the user would.

#include "detection/tests/CrashWorld.h"

#include "common/testing/LogCapture.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::CrashStepTests {
namespace {

using Crash::Death;
using Crash::Kind;
using Crash::Role;
using Crash::Run;
using Crash::SetAside;
using Crash::Steps;
using Crash::World;
using Protocol::UserActionType;
using Testing::DocumentFlags;

struct KindRow {
    const char* name;
    Kind kind;
    bool parent;           // A has an untrusted parent, held and ended with it (the family suspender)
    std::set<Role> asked;  // the processes a decision that ends the threat may end
};
struct SettingsRow {
    const char* name;
    DocumentFlags flags;
    bool ends;    // the decision ends the threat (the settings, or the user's answer)
    bool answer;  // the user answers TerminateProcess, then RestoreFiles
};
// What the world is like when the next run starts.
struct AfterRow {
    const char* name;
    bool loseSession;
    bool takePids;
    SetAside setAside;
};

// What one case did: the steps of the first run, the one it died at, and what the record held then.
struct Outcome {
    std::vector<std::string> steps;
    bool diedAtStep = false;
    bool duringDecision = false;  // died before the user's answer
    std::string recordAtDeath;
};

std::string Names(const std::set<std::uint64_t>& ids, const World& world)
{
    std::string text;
    for (const std::uint64_t id : ids) {
        text += (text.empty() ? "" : ",") + world.Name(id);
    }
    return text;
}

// The first run, dead at step deathAt (or after its last step, later on); the world left as the
// death leaves it.
Outcome DieAtStep(World& world, const KindRow& kind, const SettingsRow& settings, int deathAt)
{
    Steps steps(deathAt);
    Run first(world, steps, settings.flags, {kind.parent});
    first.StartSession({"SESSION-1", false});
    steps.Arm();
    int answerFrom = 0;
    try {
        first.Detect();
        answerFrom = steps.Count() + 1;
        if (settings.answer) {
            for (const Run::Threat& threat : first.Threats()) {
                first.Answer(threat.id, UserActionType::TerminateProcess);
                first.Answer(threat.id, UserActionType::RestoreFiles);
            }
        }
        steps.Die();
    } catch (const Death&) {
    }
    Outcome outcome{steps.Taken(), steps.DiedAtStep(), false, Crash::RecordText(world.recordText, world)};
    outcome.duringDecision = outcome.diedAtStep && (answerFrom == 0 || deathAt < answerFrom);
    // Dropped without the orderly stop: nothing of it acts any more.
    steps.Die();
    world.Die(first.Driver());
    return outcome;
}

// Offers every threat of the run not answered yet, answered with RestoreFiles; what was offered.
std::string AnswerThreats(Run& run, const World& world, std::set<Protocol::ThreatId>& answered,
                          std::set<std::uint64_t>& named)
{
    std::string offered;
    for (const Run::Threat& threat : run.Threats()) {
        named.insert(threat.named.begin(), threat.named.end());
        if (!answered.insert(threat.id).second) {
            continue;
        }
        run.Answer(threat.id, UserActionType::RestoreFiles);
        offered += (offered.empty() ? "" : ", ") + std::to_string(threat.id) + " naming " + Names(threat.named, world);
    }
    return offered;
}

// What a run after a death does: its session started, the detection told again (or not), every
// threat answered with RestoreFiles, and later, once what still runs unheld has changed another
// document, that change told; what it offered, and the ids its threats named.
struct Settled {
    std::string recordAtDeath;  // as RecordText shows it
    std::string offered;
    std::set<std::uint64_t> named;
};
void Settle(World& world, Run& run, const AfterRow& after, bool toldAgain, Settled& settled)
{
    std::set<Protocol::ThreatId> answered;
    const auto answer = [&] {
        const std::string offered = AnswerThreats(run, world, answered, settled.named);
        settled.offered += (settled.offered.empty() || offered.empty() ? "" : ", ") + offered;
    };
    run.StartSession({after.loseSession ? "SESSION-2" : "SESSION-1", !after.loseSession});
    if (toldAgain) {
        run.Detect();
    }
    answer();
    world.RunOn(run.Driver());
    run.Detect();
    answer();
    world.RunOn(run.Driver());
}

// The world after the last run, checked.
void Check(World& world, const Run& run, const KindRow& kind, const SettingsRow& settings, const Settled& settled,
           const Morvane::Testing::ScopedLogCapture& log)
{
    const std::string offered = settled.offered.empty() ? "no threat" : "threat " + settled.offered;
    const auto isNamed = [&](Role role) {
        return settled.named.contains(world.Id(role)) || settled.named.contains(World::SetAsideId(world.Id(role)));
    };
    for (const Role role : world.Roles()) {
        const std::uint64_t id = world.Id(role);
        const std::vector<std::wstring> lost = world.Unrestored(id);
        std::vector<std::string> lostText;
        for (const std::wstring& file : lost) {
            lostText.push_back(Platform::Text::WideToUtf8(file));
        }
        const auto changed = world.changed.find(id);
        EXPECT_TRUE(lost.empty()) << lost.size() << " of "
                                  << (changed == world.changed.end() ? 0 : changed->second.size()) << " documents of "
                                  << NameOf(role) << " lost for good (" << testing::PrintToString(lostText)
                                  << "); the runs after the death offered " << offered;
        // A death before the first write of the record leaves nothing to name: the lost session
        // took what the service had been told.
        const bool recorded = settled.recordAtDeath.find(std::string(NameOf(role)) + "{") != std::string::npos;
        if (world.LostWithSession(id) > 0 && recorded) {
            const auto said = [&log](std::uint64_t named) {
                return log.ContainsSubstring("The files changed by process [" + std::to_string(named) + " (internal)");
            };
            EXPECT_TRUE((said(id) || said(World::SetAsideId(id))) && log.ContainsSubstring("can no longer be restored"))
                << "the documents " << NameOf(role) << " changed in the lost session are lost without a word";
        }
        if (world.PidTaken(role)) {
            EXPECT_TRUE(world.InnocentUntouched(role))
                << "the innocent process on " << NameOf(role) << "'s pid was stopped or ended";
            EXPECT_FALSE(run.Driver().Holds(id))
                << "the innocent process on " << NameOf(role) << "'s pid has its code held";
            EXPECT_FALSE(world.innocentRestored.contains(id))
                << "the documents of the innocent process on " << NameOf(role) << "'s pid were restored";
            continue;
        }
        const bool mayEnd = settings.ends && kind.asked.contains(role);
        if (!world.Alive(role)) {
            EXPECT_TRUE(mayEnd) << NameOf(role) << " has ended, though nothing asked to end it";
            continue;
        }
        if (world.State(role) == 'T') {
            // A parent is held for the threat of its child.
            EXPECT_TRUE(isNamed(role) || (role == Role::Parent && isNamed(Role::Attacker)))
                << NameOf(role) << " stays stopped for ever: the runs after the death offered " << offered;
        }
        if (run.Driver().Holds(id) && run.Driver().EndsWithService(id)) {
            EXPECT_TRUE(mayEnd) << NameOf(role)
                                << "'s injected code is marked to end with the service, though nothing asked to end it";
        } else if (run.Driver().Holds(id)) {
            EXPECT_TRUE(isNamed(role)) << NameOf(role) << "'s injected code stays held for ever: the runs after the "
                                       << "death offered " << offered;
        }
        EXPECT_FALSE((role == Role::Attacker || role == Role::Host) && world.RunsUnheld(role, run.Driver()))
            << NameOf(role) << "'s code runs on unheld and unoffered: the runs after the death offered " << offered;
    }
}

// The next run on what the death left, itself dead at step secondDeathAt (0: never), then a
// run after that second death (on the kept session); the world checked after the last run.
// Whether the next run died at a step.
bool CheckNextRun(World& world, const KindRow& kind, const SettingsRow& settings, const AfterRow& after,
                  bool toldAgain, int secondDeathAt, const Outcome& first, const Morvane::Testing::ScopedLogCapture& log)
{
    Settled settled{first.recordAtDeath, {}, {}};
    Steps steps(secondDeathAt);
    Run next(world, steps, settings.flags, {kind.parent, after.setAside});
    steps.beforeEach = [&world, &next] { world.RunOn(next.Driver()); };
    steps.Arm();
    try {
        Settle(world, next, after, toldAgain, settled);
    } catch (const Death&) {
    }
    if (!steps.DiedAtStep()) {
        Check(world, next, kind, settings, settled, log);
        return false;
    }
    SCOPED_TRACE("the next run died at its step " + std::to_string(secondDeathAt) + " (" +
                 steps.Taken()[static_cast<std::size_t>(secondDeathAt) - 1] + "); the record left " +
                 Crash::RecordText(world.recordText, world));
    world.Die(next.Driver());
    Steps again;
    const AfterRow kept{"the session kept", false, false, after.setAside};
    Run third(world, again, settings.flags, {kind.parent, after.setAside});
    again.beforeEach = [&world, &third] { world.RunOn(third.Driver()); };
    again.Arm();
    Settle(world, third, kept, true, settled);
    Check(world, third, kind, settings, settled, log);
    return true;
}

// Kills the first run at the step, runs the next on the world the death leaves and checks it;
// what the first run did, or nothing when the world cannot be made so (no pid could be taken).
std::optional<Outcome> RunCase(const KindRow& kind, const SettingsRow& settings, const AfterRow& after, int deathAt,
                               bool toldAgain, int secondDeathAt = 0, bool* secondDied = nullptr)
{
    Morvane::Testing::ScopedLogCapture log;
    World world(kind.kind, kind.parent);
    const Outcome outcome = DieAtStep(world, kind, settings, deathAt);
    if (after.takePids && world.TakePids() == 0) {
        return std::nullopt;
    }
    if (after.loseSession) {
        world.LoseSession();
    }
    std::ostringstream trace;
    trace << kind.name << ", " << settings.name << ": ";
    if (outcome.diedAtStep) {
        trace << "death at step " << deathAt << " (" << outcome.steps[deathAt - 1] << ")";
    } else {
        trace << "death after the run completed its " << outcome.steps.size() << " steps";
    }
    trace << "; " << after.name
          << (toldAgain ? "; the detection told again" : "; nothing told again (the death came later)")
          << "; the record left " << outcome.recordAtDeath;
    SCOPED_TRACE(trace.str());
    const bool died = CheckNextRun(world, kind, settings, after, toldAgain, secondDeathAt, outcome, log);
    if (secondDied != nullptr) {
        *secondDied = died;
    }
    return outcome;
}

const std::vector<KindRow>& Kinds()
{
    static const std::vector<KindRow> kinds = {
        {"plain suspicious process A", Kind::Plain, false, {Role::Attacker}},
        {"plain suspicious process A with an untrusted parent P", Kind::Plain, true, {Role::Attacker, Role::Parent}},
        {"injected code in one host H", Kind::InjectedCode, false, {Role::Host}},
        {"multi-injection by I into H", Kind::MultiInjection, false, {Role::Injector, Role::Host}},
    };
    return kinds;
}

const std::vector<SettingsRow>& Settings()
{
    static const std::vector<SettingsRow> settings = {
        {"WaitForUserAction off (AutoTerminate, AutoRestore)", {false, true, true}, true, false},
        {"WaitForUserAction on, no answer", {true, true, true}, false, false},
        {"WaitForUserAction on, TerminateProcess then RestoreFiles", {true, true, true}, true, true},
    };
    return settings;
}

TEST(CrashStepTest, ADeathAtAnyStepOfADecisionLeavesEveryDocumentRestoredOrItsThreatOffered)
{
    const std::vector<AfterRow> afters = {
        {"the session kept", false, false, SetAside::AtStart},
        {"the session lost", true, false, SetAside::AtStart},
        {"the session kept, ended pids taken, set aside before the start", false, true, SetAside::AtStart},
        {"the session kept, ended pids taken, set aside after the start", false, true, SetAside::AfterStart},
    };
    for (const KindRow& kind : Kinds()) {
        for (const SettingsRow& row : Settings()) {
            std::map<std::string, int> ran;  // the cases run, by what the death left
            for (int deathAt = 1;; ++deathAt) {
                std::optional<Outcome> first;
                for (const AfterRow& after : afters) {
                    for (const bool toldAgain : {true, false}) {
                        const std::optional<Outcome> outcome = RunCase(kind, row, after, deathAt, toldAgain);
                        if (!outcome) {
                            break;
                        }
                        ++ran[after.name];
                        first = outcome;
                        if (outcome->duringDecision) {
                            break;  // the detection is always told again
                        }
                    }
                }
                if (first && !first->diedAtStep) {
                    // Names every step the cases stopped at, and the worlds the next run met.
                    std::cout << "[ steps    ] " << kind.name << ", " << row.name << ":";
                    for (std::size_t step = 0; step < first->steps.size(); ++step) {
                        std::cout << (step == 0 ? " " : " | ") << step + 1 << " " << first->steps[step];
                    }
                    std::cout << "\n[ worlds   ]";
                    for (const auto& [name, count] : ran) {
                        std::cout << " " << name << ": " << count << " case(s);";
                    }
                    std::cout << std::endl;
                    break;
                }
            }
        }
    }
}

// A second death at each step of the next run (on the session kept, the detection told again):
// the run after it still finds what the first death left, and what the next run did of it.
TEST(CrashStepTest, ASecondDeathAtAnyStepOfTheNextRunLeavesNothingLost)
{
    const AfterRow kept{"the session kept", false, false, SetAside::AtStart};
    for (const KindRow& kind : Kinds()) {
        for (const SettingsRow& row : Settings()) {
            int cases = 0;
            for (int deathAt = 1;; ++deathAt) {
                bool completed = false;
                for (int secondDeathAt = 1;; ++secondDeathAt) {
                    bool secondDied = false;
                    const std::optional<Outcome> outcome =
                        RunCase(kind, row, kept, deathAt, true, secondDeathAt, &secondDied);
                    ++cases;
                    completed = !outcome->diedAtStep;
                    if (!secondDied) {
                        break;
                    }
                }
                if (completed) {
                    break;
                }
            }
            std::cout << "[ two deaths ] " << kind.name << ", " << row.name << ": " << cases << " case(s)"
                      << std::endl;
        }
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection::CrashStepTests
