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
//   - the settings: ending and restoring; restoring and letting the process run (AutoTerminate
//     off); waiting for the user, who does not answer, answers TerminateProcess then RestoreFiles,
//     answers AllowProcess, or closes the threat unanswered (Completed);
//   - the death at every step of the first run, or after it completed;
//   - what the driver tells again: the detection (a death during the decision, or the answer
//     came soon), or nothing (it came later); the detection told again reaches the next run
//     before the record's decisions, between them and what they started (the restores, and what
//     they posted: the service runs the decisions as one task, and a notice comes between
//     tasks), or after all that;
//   - after the death: the session kept; the session lost (a new one, no snapshots); each ended
//     process's pid taken by an innocent process before the next run, or as it ends during the
//     next run (before the run's steps, its user's answers and the later detection), the driver
//     naming the innocent by an id of its own (choosing pids needs root: without it those worlds
//     are not tried, and the test says so with a skip); the attack's first process (A, H, or I)
//     ended by its user once the record names it, and its pid taken so too;
//   - the attacker's code runs on across the death and through the next run, changing a document
//     before each of its steps and once more after it settled (told to the service as a change),
//     until something holds or ends it.
// A threat the next run offers is answered with RestoreFiles, as the user would; one that the user
// let be (AllowProcess, Completed) is answered so again. A decision that lets the process run
// (AutoTerminate off, AllowProcess, Completed) leaves it running, its code unheld, never ended,
// and its documents as the decision said: those changed before it restored (AutoTerminate off),
// or none restored (the user's answer).

#include "detection/tests/CrashWorld.h"

#include "common/testing/LogCapture.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::CrashStepTests {
namespace {

using Crash::Death;
using Crash::Kind;
using Crash::Role;
using Crash::Run;
using Crash::Steps;
using Crash::World;
using Protocol::UserActionType;
using Testing::DocumentFlags;

struct KindRow {
    const char* name;
    Kind kind;
    bool parent;           // A has an untrusted parent, held and ended with it (the family suspender)
    std::set<Role> asked;  // the processes a decision that ends the threat may end
    const char* testName;  // the test's own name for the kind
};
// What a decision promises of the documents of the processes it decides on.
enum class Documents {
    RestoredOrOffered,     // every one restored, or its threat offered
    RestoredUntilDecided,  // those changed before the decision restored; the process runs on
    LeftAsChanged,         // none restored: the user let the process be
};
struct SettingsRow {
    const char* name;
    DocumentFlags flags;
    bool ends;     // the decision ends the threat (the settings, or the user's answer)
    bool letRun;   // the decision lets the threat run on: never ended, stopped or held once settled
    Documents documents;
    std::vector<UserActionType> answers;  // the user's answers to each threat of the first run, in order
};
// When the detection the driver tells again reaches the next run, against the record's decisions.
enum class Order { Not, First, Between, Last };
std::string NameOf(Order order)
{
    switch (order) {
    case Order::Not:
        return "nothing told again (the death came later)";
    case Order::First:
        return "the detection told again before the record's decisions";
    case Order::Between:
        return "the detection told again between the record's decisions and what they started";
    case Order::Last:
        break;
    }
    return "the detection told again after the record's decisions";
}

// What the world is like when the next run starts, and what happens to it during that run.
struct AfterRow {
    const char* name;
    bool loseSession;
    bool takePids;           // the ended processes' pids taken before the next run starts
    bool userEnds = false;   // the user ends the attack's first process (A, H, or I) after the death
    bool takeDuring = false;  // each pid taken as soon as its process ends during the next run
    bool NeedsRoot() const { return takePids || takeDuring; }
};

// The process a user who sees the attack ends first: the attacker, or the injector.
Role FirstOf(Kind kind)
{
    switch (kind) {
    case Kind::Plain:
        return Role::Attacker;
    case Kind::InjectedCode:
        return Role::Host;
    case Kind::MultiInjection:
        return Role::Injector;
    }
    return Role::Attacker;
}

// What one case did: the steps of the first run, the one it died at, and what the record held then.
struct Outcome {
    std::vector<std::string> steps;
    bool diedAtStep = false;
    bool duringDecision = false;  // died before the user's answer
    std::string recordAtDeath;
    std::map<std::uint64_t, std::size_t> changedBefore;  // how many documents each had changed before the detection
    std::optional<Role> userEnded;                       // ended by its user after the death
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
    std::map<std::uint64_t, std::size_t> changedBefore;
    for (const auto& [id, files] : world.changed) {
        changedBefore[id] = files.size();
    }
    try {
        first.Detect();
        answerFrom = steps.Count() + 1;
        for (const Run::Threat& threat : first.Threats()) {
            for (const UserActionType answer : settings.answers) {
                first.Answer(threat.id, answer);
            }
        }
        steps.Die();
    } catch (const Death&) {
    }
    Outcome outcome{steps.Taken(), steps.DiedAtStep(), false, Crash::RecordText(world.recordText, world),
                    std::move(changedBefore), std::nullopt};
    outcome.duringDecision = outcome.diedAtStep && (answerFrom == 0 || deathAt < answerFrom);
    // Dropped without the orderly stop: nothing of it acts any more.
    steps.Die();
    world.Die(first.Driver());
    return outcome;
}

// Answers every threat of the run not answered yet (with RestoreFiles, or as the user let the
// threat be before: again so); what was offered.
std::string AnswerThreats(Run& run, const World& world, const SettingsRow& settings,
                          std::set<Protocol::ThreatId>& answered, std::set<std::uint64_t>& named)
{
    const std::vector<UserActionType> answers =
        settings.letRun && !settings.answers.empty() ? settings.answers
                                                     : std::vector<UserActionType>{UserActionType::RestoreFiles};
    std::string offered;
    for (const Run::Threat& threat : run.Threats()) {
        named.insert(threat.named.begin(), threat.named.end());
        if (!answered.insert(threat.id).second) {
            continue;
        }
        for (const UserActionType answer : answers) {
            run.Answer(threat.id, answer);
        }
        offered += (offered.empty() ? "" : ", ") + std::to_string(threat.id) + " naming " + Names(threat.named, world);
    }
    return offered;
}

// What a run after a death does: its session started, the detection told again (or not), every
// threat answered (AnswerThreats), and later, once what still runs unheld has changed another
// document, that change told; what it offered, and the ids its threats named.
struct Settled {
    std::string recordAtDeath;  // as RecordText shows it
    std::map<std::uint64_t, std::size_t> changedBefore;
    std::optional<Role> userEnded;  // ended by its user after the death
    std::string offered;
    std::set<std::uint64_t> named;
};

void Settle(World& world, Run& run, const SettingsRow& settings, const AfterRow& after, Order toldAgain,
            Settled& settled)
{
    std::set<Protocol::ThreatId> answered;
    const auto takePids = [&] {
        if (after.takeDuring && world.TakePids() > 0) {
            run.TellStarts();
        }
    };
    const auto answer = [&] {
        takePids();  // before the user's answer
        const std::string offered = AnswerThreats(run, world, settings, answered, settled.named);
        settled.offered += (settled.offered.empty() || offered.empty() ? "" : ", ") + offered;
    };
    const Protection::RunSession session{after.loseSession ? "SESSION-2" : "SESSION-1", !after.loseSession};
    if (toldAgain == Order::First) {
        run.Detect();
    }
    if (toldAgain == Order::Between) {
        run.StartSession(session, [&run] { run.TellAgain(); });
    } else {
        run.StartSession(session);
    }
    if (toldAgain == Order::Last) {
        run.Detect();
    }
    answer();
    world.RunOn(run.Driver());
    takePids();  // before the later detection
    run.Detect();
    answer();
    world.RunOn(run.Driver());
}

// What goes on in the world before each step of a run: the attacker's code, and with takeDuring
// an innocent process on the pid of each process that ended, as the driver tells its start.
std::function<void()> Meanwhile(World& world, Run& run, const AfterRow& after)
{
    return [&world, &run, takeDuring = after.takeDuring] {
        world.RunOn(run.Driver());
        if (takeDuring && world.TakePids() > 0) {
            run.TellStarts();
        }
    };
}

// The world after the last run, checked.
void Check(World& world, const Run& run, const KindRow& kind, const SettingsRow& settings, const Settled& settled,
           const Morvane::Testing::ScopedLogCapture& log)
{
    const std::string offered = settled.offered.empty() ? "no threat" : "threat " + settled.offered;
    const auto isNamed = [&](Role role) { return settled.named.contains(world.Id(role)); };
    for (const Role role : world.Roles()) {
        const std::uint64_t id = world.Id(role);
        const auto changed = world.changed.find(id);
        const std::vector<std::wstring> none;
        const std::vector<std::wstring>& files = changed == world.changed.end() ? none : changed->second;
        std::vector<std::string> lostText;
        for (const std::wstring& file : world.Unrestored(id)) {
            const auto at = static_cast<std::size_t>(std::find(files.begin(), files.end(), file) - files.begin());
            const auto before = settled.changedBefore.find(id);
            // A process the decision let run changes documents after it, which nobody asked back.
            if (settings.documents == Documents::RestoredOrOffered ||
                (settings.documents == Documents::RestoredUntilDecided && before != settled.changedBefore.end() &&
                 at < before->second)) {
                lostText.push_back(Platform::Text::WideToUtf8(file));
            }
        }
        EXPECT_TRUE(lostText.empty()) << lostText.size() << " of " << files.size() << " documents of "
                                      << NameOf(role) << " lost for good (" << testing::PrintToString(lostText)
                                      << "); the runs after the death offered " << offered;
        const auto restored = world.restored.find(id);
        EXPECT_FALSE(settings.documents == Documents::LeftAsChanged && restored != world.restored.end() &&
                     !restored->second.empty())
            << "documents of " << NameOf(role) << " were restored, though the user let the threat be";
        // A death before the first write of the record leaves nothing to name: the lost session
        // took what the service had been told.
        const bool recorded = settled.recordAtDeath.find(std::string(NameOf(role)) + "{") != std::string::npos;
        if (world.LostWithSession(id) > 0 && recorded && settings.documents != Documents::LeftAsChanged) {
            const auto said = [&log](std::uint64_t named) {
                return log.ContainsSubstring("The files changed by process [" + std::to_string(named) + " (internal)");
            };
            EXPECT_TRUE(said(id) && log.ContainsSubstring("can no longer be restored"))
                << "the documents " << NameOf(role) << " changed in the lost session are lost without a word";
        }
        if (world.PidTaken(role)) {
            Crash::ExpectInnocentUntouched(world, run, role, settled.named);
            continue;
        }
        const bool mayEnd = settings.ends && kind.asked.contains(role);
        if (!world.Alive(role)) {
            EXPECT_TRUE(mayEnd || settled.userEnded == role)
                << NameOf(role) << " has ended, though nothing asked to end it";
            continue;
        }
        if (settings.letRun) {
            EXPECT_NE(world.State(role), 'T') << NameOf(role) << " stays stopped, though the decision let it run";
            EXPECT_FALSE(run.Driver().Holds(id))
                << NameOf(role) << "'s injected code stays held, though the decision let it run";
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
                  Order toldAgain, int secondDeathAt, const Outcome& first, const Morvane::Testing::ScopedLogCapture& log)
{
    Settled settled{first.recordAtDeath, first.changedBefore, first.userEnded, {}, {}};
    Steps steps(secondDeathAt);
    Run next(world, steps, settings.flags, {kind.parent});
    steps.beforeEach = Meanwhile(world, next, after);
    steps.Arm();
    try {
        Settle(world, next, settings, after, toldAgain, settled);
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
    const AfterRow kept{"the session kept", false, false, false, after.takeDuring};
    Run third(world, again, settings.flags, {kind.parent});
    again.beforeEach = Meanwhile(world, third, kept);
    again.Arm();
    Settle(world, third, settings, kept, Order::Last, settled);
    Check(world, third, kind, settings, settled, log);
    return true;
}

// Kills the first run at the step, runs the next on the world the death leaves and checks it;
// what the first run did, or nothing when the world cannot be made so (no process has ended whose
// pid could be taken).
std::optional<Outcome> RunCase(const KindRow& kind, const SettingsRow& settings, const AfterRow& after, int deathAt,
                               Order toldAgain, int secondDeathAt = 0, bool* secondDied = nullptr)
{
    Morvane::Testing::ScopedLogCapture log;
    World world(kind.kind, kind.parent);
    Outcome outcome = DieAtStep(world, kind, settings, deathAt);
    if (after.userEnds && outcome.recordAtDeath.find(std::string(NameOf(FirstOf(kind.kind))) + "{") == std::string::npos) {
        // Nothing recorded: only the driver's notices told again under the id it names the ended
        // process by could bring it back, which this world does not tell.
        return std::nullopt;
    }
    if (after.userEnds && world.Alive(FirstOf(kind.kind))) {
        world.Kill(FirstOf(kind.kind));
        outcome.userEnded = FirstOf(kind.kind);
    }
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
    trace << "; " << after.name << "; " << NameOf(toldAgain) << "; the record left " << outcome.recordAtDeath;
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
        {"plain suspicious process A", Kind::Plain, false, {Role::Attacker}, "PlainAttacker"},
        {"plain suspicious process A with an untrusted parent P", Kind::Plain, true, {Role::Attacker, Role::Parent},
         "PlainAttackerWithUntrustedParent"},
        {"injected code in one host H", Kind::InjectedCode, false, {Role::Host}, "InjectedCodeInOneHost"},
        {"multi-injection by I into H", Kind::MultiInjection, false, {Role::Injector, Role::Host}, "MultiInjection"},
    };
    return kinds;
}

const std::vector<SettingsRow>& Settings()
{
    using enum UserActionType;
    static const std::vector<SettingsRow> settings = {
        {"WaitForUserAction off (AutoTerminate, AutoRestore)", {false, true, true}, true, false,
         Documents::RestoredOrOffered, {}},
        {"WaitForUserAction off, AutoTerminate off (AutoRestore)", {false, false, true}, false, true,
         Documents::RestoredUntilDecided, {}},
        {"WaitForUserAction on, no answer", {true, true, true}, false, false, Documents::RestoredOrOffered, {}},
        {"WaitForUserAction on, TerminateProcess then RestoreFiles", {true, true, true}, true, false,
         Documents::RestoredOrOffered, {TerminateProcess, RestoreFiles}},
        {"WaitForUserAction on, AllowProcess", {true, true, true}, false, true, Documents::LeftAsChanged,
         {AllowProcess}},
        {"WaitForUserAction on, Completed (the threat closed unanswered)", {true, true, true}, false, true,
         Documents::LeftAsChanged, {Completed}},
    };
    return settings;
}

const std::vector<AfterRow>& Afters()
{
    static const std::vector<AfterRow> afters = {
        {"the session kept", false, false},
        {"the session lost", true, false},
        {"the session kept, ended pids taken", false, true},
        {"the session kept, the attack's first process ended by its user, ended pids taken", false, true, true},
        {"the session kept, each pid taken as its process ends during the next run", false, false, false, true},
    };
    return afters;
}

// The worlds that need root to choose pids, named when the test is not root: none are tried, and
// the test ends with a skip that names them (never a silent pass).
std::vector<AfterRow> TriedAfters(std::string& untried)
{
    std::vector<AfterRow> tried;
    for (const AfterRow& after : Afters()) {
        if (after.NeedsRoot() && !World::CanTakePids()) {
            untried += (untried.empty() ? "" : "; ") + std::string(after.name);
        } else {
            tried.push_back(after);
        }
    }
    return tried;
}

void SkipUntried(const std::string& untried)
{
    if (!untried.empty()) {
        GTEST_SKIP() << "choosing the pid an innocent process takes needs root: these worlds were not tried: "
                     << untried;
    }
}

// One test per kind of attack and per half of the settings (those that wait for the user, and
// those that do not), so that they run side by side.
class CrashStepTest : public testing::TestWithParam<std::tuple<std::size_t, bool>> {
protected:
    static const KindRow& Row() { return Kinds().at(std::get<0>(GetParam())); }
    static bool WaitingForTheUser() { return std::get<1>(GetParam()); }
};

TEST_P(CrashStepTest, ADeathAtAnyStepOfADecisionLeavesEveryDocumentRestoredOrItsThreatOffered)
{
    const KindRow& kind = Row();
    std::string untried;
    const std::vector<AfterRow> afters = TriedAfters(untried);
    for (const SettingsRow& row : Settings()) {
        if (row.flags.waitForUser.value_or(false) != WaitingForTheUser()) {
            continue;
        }
        std::map<std::string, int> ran;  // the cases run, by what the death left
        for (int deathAt = 1;; ++deathAt) {
            std::optional<Outcome> first;
            for (const AfterRow& after : afters) {
                for (const Order toldAgain : {Order::First, Order::Between, Order::Last, Order::Not}) {
                    const std::optional<Outcome> outcome = RunCase(kind, row, after, deathAt, toldAgain);
                    if (!outcome) {
                        break;
                    }
                    ++ran[after.name];
                    first = outcome;
                    if (toldAgain == Order::Last && outcome->duringDecision) {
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
    SkipUntried(untried);
}

// One test per kind of attack, per half of the settings (those that wait for the user, and those
// that do not) and per moment the detection is told again (before the record's decisions, or
// after them), so that the two deaths of each kind run side by side too.
class CrashSecondDeathTest : public testing::TestWithParam<std::tuple<std::size_t, bool, bool>> {
protected:
    static const KindRow& Row() { return Kinds().at(std::get<0>(GetParam())); }
    static bool WaitingForTheUser() { return std::get<1>(GetParam()); }
    static Order ToldAgain() { return std::get<2>(GetParam()) ? Order::First : Order::Last; }
};

// A second death at each step of the next run (the detection told again before the record's
// decisions, or after them; the session kept, or the ended processes' pids taken as well): the
// run after it still finds what the first death left, and what the next run did of it.
TEST_P(CrashSecondDeathTest, ASecondDeathAtAnyStepOfTheNextRunLeavesNothingLost)
{
    const KindRow& kind = Row();
    std::string untried;
    const std::vector<AfterRow> afters = TriedAfters(untried);
    for (const SettingsRow& row : Settings()) {
        if (row.flags.waitForUser.value_or(false) != WaitingForTheUser()) {
            continue;
        }
        std::map<std::string, int> cases;  // the cases run, by what the first death left
        for (int deathAt = 1;; ++deathAt) {
            bool completed = false;
            for (const AfterRow& after : afters) {
                if (after.loseSession) {
                    continue;  // a second death keeps the session the next run started
                }
                for (int secondDeathAt = 1;; ++secondDeathAt) {
                    bool secondDied = false;
                    const std::optional<Outcome> outcome =
                        RunCase(kind, row, after, deathAt, ToldAgain(), secondDeathAt, &secondDied);
                    if (!outcome) {
                        break;  // no pid was left to take
                    }
                    ++cases[after.name];
                    completed = !outcome->diedAtStep;
                    if (!secondDied) {
                        break;
                    }
                }
            }
            if (completed) {
                break;
            }
        }
        std::cout << "[ two deaths ] " << kind.name << ", " << row.name << ", " << NameOf(ToldAgain()) << ":";
        for (const auto& [name, count] : cases) {
            std::cout << " " << name << ": " << count << " case(s);";
        }
        std::cout << std::endl;
    }
    SkipUntried(untried);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashStepTest,
                         testing::Combine(testing::Range<std::size_t>(0, Kinds().size()), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
                             return std::string(Kinds().at(std::get<0>(info.param)).testName) +
                                    (std::get<1>(info.param) ? "WaitingForTheUser" : "NotWaitingForTheUser");
                         });
INSTANTIATE_TEST_SUITE_P(Kinds, CrashSecondDeathTest,
                         testing::Combine(testing::Range<std::size_t>(0, Kinds().size()), testing::Bool(),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<std::size_t, bool, bool>>& info) {
                             return std::string(Kinds().at(std::get<0>(info.param)).testName) +
                                    (std::get<1>(info.param) ? "WaitingForTheUser" : "NotWaitingForTheUser") +
                                    (std::get<2>(info.param) ? "ToldAgainFirst" : "ToldAgainLast");
                         });

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection::CrashStepTests
