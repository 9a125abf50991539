// The moments of one run in which a process of the attack ends and an innocent process takes its
// pid at once (the world and the runs of detection/tests/CrashWorld.h, with no death of the
// service): the driver names the innocent by an id of its own, and keeps what the ended process
// changed under the ended one's id. The driver tells the end of the process before its pid is
// taken, only after the run has acted on it (late), or never (a process whose end the driver
// misses): the run acts on a process only through the driver's id of it, so neither reaches the
// innocent.
//   - between the detection and its stop: the attack's first process ends, and its pid is
//     taken, as the run takes its first step on the detection;
//   - before the user's answer: the attack's first process (A, H, or I), held for the user, is
//     ended by its user (a kill reaches a stopped process) and its pid taken; then the user
//     answers TerminateProcess and RestoreFiles;
//   - before a later detection of a host: the injector I ends after putting code into H, its pid
//     is taken, then H's code changes documents and is detected as I's;
//   - before a new injection by an injector whose host has ended: H ends, its pid is taken, then I
//     puts code into a second host G, whose detection decides I with both hosts.
// Each under the settings that end and restore, and those that wait for the user (who answers every
// threat with TerminateProcess, then RestoreFiles). Apart: the service letting go of what it holds
// (its stop, or the loss of its driver session) after a held process ended and its pid was taken. The oracle is the crash-step test's: every
// document the attack changed restored, no innocent process stopped, held, restored or named by a
// threat, no attacker's code left running unheld, nothing held for ever that no threat offers.

#include "detection/tests/CrashWorld.h"

#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::CrashLiveMomentTests {
namespace {

using Crash::Kind;
using Crash::Role;
using Crash::Run;
using Crash::Steps;
using Crash::World;
using Protocol::UserActionType;
using Testing::DocumentFlags;

struct SettingsRow {
    const char* name;
    DocumentFlags flags;
};
const SettingsRow EndAndRestore{"WaitForUserAction off (AutoTerminate, AutoRestore)", {false, true, true}};
const SettingsRow WaitForUser{"WaitForUserAction on, TerminateProcess then RestoreFiles", {true, true, true}};

// Answers every threat the run offers and that is not answered yet: TerminateProcess, then
// RestoreFiles; the ids the threats named go into `named`.
void AnswerThreats(Run& run, std::set<Protocol::ThreatId>& answered, std::set<std::uint64_t>& named)
{
    for (const Run::Threat& threat : run.Threats()) {
        named.insert(threat.named.begin(), threat.named.end());
        if (answered.insert(threat.id).second) {
            run.Answer(threat.id, UserActionType::TerminateProcess);
            run.Answer(threat.id, UserActionType::RestoreFiles);
        }
    }
}

// The world once the run has settled.
void Check(World& world, const Run& run, const std::set<std::uint64_t>& named)
{
    for (const Role role : world.Roles()) {
        const std::uint64_t id = world.Id(role);
        const std::vector<std::wstring> lost = world.Unrestored(id);
        EXPECT_TRUE(lost.empty()) << lost.size() << " documents of " << NameOf(role) << " lost for good: "
                                  << Crash::FilesText(lost);
        if (world.PidTaken(role)) {
            Crash::ExpectInnocentUntouched(world, run, role, named);
            continue;
        }
        if (!world.Alive(role)) {
            continue;
        }
        EXPECT_FALSE(world.State(role) == 'T' && !named.contains(id)) << NameOf(role) << " stays stopped for ever";
        EXPECT_FALSE(run.Driver().Holds(id) && !run.Driver().EndsWithService(id) && !named.contains(id))
            << NameOf(role) << "'s injected code stays held for ever";
        EXPECT_FALSE(role != Role::Injector && role != Role::Parent && world.RunsUnheld(role, run.Driver()))
            << NameOf(role) << "'s code runs on unheld";
    }
}

// When the driver tells the end of a process whose pid an innocent process takes.
enum class EndNotice { BeforePidTaken, Late, Never };

const char* NameOf(EndNotice notice)
{
    return notice == EndNotice::BeforePidTaken ? "its end told before its pid is taken"
           : notice == EndNotice::Late         ? "its end told only after the run has acted"
                                               : "its end never told";
}

// One run of a moment, and the ends the driver owes it.
struct Live {
    World& world;
    Run& run;
    Steps& steps;
    EndNotice notice;
    std::vector<Role> untold;

    // The role ends (its user ends it), an innocent process takes its pid at once, and the driver
    // tells the innocent's start and, as the notice says, the role's end. Takes no step of the
    // run: it may happen within one.
    void EndAndTakePid(Role role)
    {
        world.Kill(role);
        untold.push_back(role);
        ASSERT_EQ(world.TakePids(), 1);
        run.TellStarts();
    }
    // The ends the driver tells now: before the pid is taken, once the run has acted, or none.
    void TellEnds(EndNotice when)
    {
        if (notice != when) {
            return;
        }
        for (const Role role : std::exchange(untold, {})) {
            run.TellEnd(role);
        }
    }
    void EndAndTakePidNow(Role role)
    {
        world.Kill(role);
        untold.push_back(role);
        TellEnds(EndNotice::BeforePidTaken);
        ASSERT_EQ(world.TakePids(), 1);
        run.TellStarts();
    }
};

struct Moment {
    const char* name;
    std::vector<Kind> kinds;
    std::vector<const SettingsRow*> settings;
    // What happens in the run, up to its first detection and the user's answers to it.
    std::function<void(Live&)> happen;
    // The later detection, once what still runs unheld has changed another document.
    std::function<void(Live&)> later;
};

// The process a user who sees the attack ends first: the attacker, the host, or the injector.
Role FirstOf(Kind kind)
{
    return kind == Kind::Plain ? Role::Attacker : kind == Kind::InjectedCode ? Role::Host : Role::Injector;
}

TEST(CrashLiveMomentTest, APidTakenAtAnyMomentOfARunReachesNothingOfTheInnocentAndLosesNothing)
{
    if (!World::CanTakePids()) {
        GTEST_SKIP() << "choosing the pid an innocent process takes needs root: the pids taken before the user's "
                     << "answer, before a later detection of a host and before a new injection were not tried";
    }
    const Moment moments[] = {
        {"between the detection and its stop",
         {Kind::Plain, Kind::InjectedCode, Kind::MultiInjection},
         {&EndAndRestore, &WaitForUser},
         [](Live& live) {
             bool ended = false;
             live.steps.beforeEach = [&live, &ended] {
                 if (!std::exchange(ended, true)) {
                     live.EndAndTakePid(FirstOf(live.world.GetKind()));
                 }
             };
             live.steps.Arm();
             live.run.Detect();
             live.steps.beforeEach = nullptr;
             live.TellEnds(EndNotice::BeforePidTaken);  // as soon as the step has acted
         },
         [](Live& live) { live.run.Detect(); }},
        {"before the user's answer",
         {Kind::Plain, Kind::InjectedCode, Kind::MultiInjection},
         {&WaitForUser},
         [](Live& live) {
             live.run.Detect();
             live.EndAndTakePidNow(FirstOf(live.world.GetKind()));
         },
         [](Live& live) { live.run.Detect(); }},
        {"before a later detection of a host",
         {Kind::MultiInjection},
         {&EndAndRestore, &WaitForUser},
         [](Live& live) {
             live.EndAndTakePidNow(Role::Injector);
             live.world.RunOn(live.run.Driver());
             live.run.Detect();
         },
         [](Live& live) { live.run.Detect(); }},
        {"before a new injection by an injector whose host has ended",
         {Kind::MultiInjection},
         {&EndAndRestore, &WaitForUser},
         [](Live& live) {
             live.EndAndTakePidNow(Role::Host);
             live.world.StartSecondHost();
             live.run.InjectIntoSecondHost();
         },
         [](Live& live) { live.run.DetectAs(live.world.Info(Role::SecondHost)); }},
    };
    for (const Moment& moment : moments) {
        for (const Kind kind : moment.kinds) {
            for (const SettingsRow* settings : moment.settings) {
                for (const EndNotice notice : {EndNotice::BeforePidTaken, EndNotice::Late, EndNotice::Never}) {
                    SCOPED_TRACE(std::string("the pid taken ") + moment.name + ", " +
                                 (kind == Kind::Plain          ? "plain suspicious process A"
                                  : kind == Kind::InjectedCode ? "injected code in one host H"
                                                               : "multi-injection by I into H") +
                                 ", " + settings->name + ", " + NameOf(notice));
                    Morvane::Testing::ScopedLogCapture log;
                    World world(kind);
                    Steps steps;
                    Crash::Run run(world, steps, settings->flags, {});
                    run.StartSession({"SESSION-1", false});
                    Live live{world, run, steps, notice, {}};
                    std::set<Protocol::ThreatId> answered;
                    std::set<std::uint64_t> named;
                    moment.happen(live);
                    AnswerThreats(run, answered, named);
                    world.RunOn(run.Driver());
                    moment.later(live);
                    AnswerThreats(run, answered, named);
                    world.RunOn(run.Driver());
                    live.TellEnds(EndNotice::Late);
                    Check(world, run, named);
                }
            }
        }
    }
}

// A process the run holds for the user ends, an innocent process takes its pid and is stopped by
// its own user, and then the service lets go of what it holds (its stop, or the loss of its
// driver session) before the driver tells the end, or without ever telling it: the continue meant
// for the ended process reaches nothing, so the innocent stays as its user left it.
TEST(CrashLiveMomentTest, LettingGoOfAnEndedProcessContinuesNothingOnItsTakenPid)
{
    if (!World::CanTakePids()) {
        GTEST_SKIP() << "choosing the pid an innocent process takes needs root";
    }
    for (const Kind kind : {Kind::Plain, Kind::InjectedCode, Kind::MultiInjection}) {
        SCOPED_TRACE(kind == Kind::Plain ? "plain" : kind == Kind::InjectedCode ? "injected code" : "multi-injection");
        Morvane::Testing::ScopedLogCapture log;
        World world(kind);
        Steps steps;
        Crash::Run run(world, steps, WaitForUser.flags, {});
        run.StartSession({"SESSION-1", false});
        Live live{world, run, steps, EndNotice::Never, {}};
        run.Detect();
        const Role first = FirstOf(kind);
        live.EndAndTakePidNow(first);
        world.StopInnocent(first);
        ASSERT_EQ(world.InnocentState(first), 'T');
        run.LetGo();
        EXPECT_EQ(world.InnocentState(first), 'T') << "the innocent on " << NameOf(first) << "'s pid was continued";
        EXPECT_FALSE(log.ContainsSubstring("resumed successfully"));
        ::kill(static_cast<pid_t>(world.InnocentInfo(first).systemWideId.Value()), SIGCONT);
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection::CrashLiveMomentTests
