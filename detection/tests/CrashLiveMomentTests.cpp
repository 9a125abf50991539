// The moments of one run in which a process of the attack ends and an innocent process takes its
// pid at once (the world and the runs of detection/tests/CrashWorld.h, with no death of the
// service): the driver names the innocent by an id of its own, and keeps what the ended process
// changed under the ended one's id.
//   - before the user's answer: the attack's first process (A, H, or I), held for the user, is
//     ended by its user (a kill reaches a stopped process) and its pid taken; then the user
//     answers TerminateProcess and RestoreFiles;
//   - before a later detection of a host: the injector I ends after putting code into H, its pid
//     is taken, then H's code changes documents and is detected as I's;
//   - before a new injection by an injector whose host has ended: H ends, its pid is taken, then I
//     puts code into a second host G, whose detection decides I with both hosts.
// Each under the settings that end and restore, and those that wait for the user (who answers every
// threat with TerminateProcess, then RestoreFiles). The oracle is the crash-step test's: every
// document the attack changed restored, no innocent process stopped, held, restored or named by a
// threat, no attacker's code left running unheld, nothing held for ever that no threat offers.

#include "detection/tests/CrashWorld.h"

#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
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

struct Moment {
    const char* name;
    std::vector<Kind> kinds;
    std::vector<const SettingsRow*> settings;
    // What happens in the run, up to its first detection and the user's answers to it.
    std::function<void(World&, Run&)> happen;
    // The later detection, once what still runs unheld has changed another document.
    std::function<void(World&, Run&)> later;
};

// The process a user who sees the attack ends first: the attacker, the host, or the injector.
Role FirstOf(Kind kind)
{
    return kind == Kind::Plain ? Role::Attacker : kind == Kind::InjectedCode ? Role::Host : Role::Injector;
}

// The role ends (its user ends it), an innocent process takes its pid at once, and the driver
// tells both.
void EndAndTakePid(World& world, Run& run, Role role)
{
    world.Kill(role);
    run.TellEnd(role);
    ASSERT_EQ(world.TakePids(), 1);
    run.TellStarts();
}

TEST(CrashLiveMomentTest, APidTakenAtAnyMomentOfARunReachesNothingOfTheInnocentAndLosesNothing)
{
    if (!World::CanTakePids()) {
        GTEST_SKIP() << "choosing the pid an innocent process takes needs root: the pids taken before the user's "
                     << "answer, before a later detection of a host and before a new injection were not tried";
    }
    const Moment moments[] = {
        {"before the user's answer",
         {Kind::Plain, Kind::InjectedCode, Kind::MultiInjection},
         {&WaitForUser},
         [](World& world, Crash::Run& run) {
             run.Detect();
             EndAndTakePid(world, run, FirstOf(world.GetKind()));
         },
         [](World&, Crash::Run& run) { run.Detect(); }},
        {"before a later detection of a host",
         {Kind::MultiInjection},
         {&EndAndRestore, &WaitForUser},
         [](World& world, Crash::Run& run) {
             EndAndTakePid(world, run, Role::Injector);
             world.RunOn(run.Driver());
             run.Detect();
         },
         [](World&, Crash::Run& run) { run.Detect(); }},
        {"before a new injection by an injector whose host has ended",
         {Kind::MultiInjection},
         {&EndAndRestore, &WaitForUser},
         [](World& world, Crash::Run& run) {
             EndAndTakePid(world, run, Role::Host);
             world.StartSecondHost();
             run.InjectIntoSecondHost();
         },
         [](World& world, Crash::Run& run) { run.DetectAs(world.Info(Role::SecondHost)); }},
    };
    for (const Moment& moment : moments) {
        for (const Kind kind : moment.kinds) {
            for (const SettingsRow* settings : moment.settings) {
                SCOPED_TRACE(std::string("the pid taken ") + moment.name + ", " +
                             (kind == Kind::Plain          ? "plain suspicious process A"
                              : kind == Kind::InjectedCode ? "injected code in one host H"
                                                           : "multi-injection by I into H") +
                             ", " + settings->name);
                Morvane::Testing::ScopedLogCapture log;
                World world(kind);
                Steps steps;
                Crash::Run run(world, steps, settings->flags, {});
                run.StartSession({"SESSION-1", false});
                std::set<Protocol::ThreatId> answered;
                std::set<std::uint64_t> named;
                moment.happen(world, run);
                AnswerThreats(run, answered, named);
                world.RunOn(run.Driver());
                moment.later(world, run);
                AnswerThreats(run, answered, named);
                world.RunOn(run.Driver());
                Check(world, run, named);
            }
        }
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection::CrashLiveMomentTests
