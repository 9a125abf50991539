// What the driver tells a restarted service as it takes the dead run's session over (the world and
// the runs of detection/tests/CrashWorld.h), at the two moments where what it tells of a process
// is not what runs on the process's pid:
//   - an attacker that ends just as the restarted service takes the kept session over: its start
//     is told again with information the driver can no longer give, so the service knows it by the
//     driver's ids alone, then its changes;
//   - a host that has ended and whose pid an innocent process holds now: the driver names it by its
//     own id, in what an earlier run left as in the notices it tells again, and the innocent by
//     another.
// Each is tried with the first run dead before its detection or at every step of its decision, and
// with the settings that end and restore, or wait for the user; every threat the next run offers
// is answered with RestoreFiles. Every document the attack changed must end restored, and nothing
// of the innocent process on a taken pid may be stopped, held or restored.

#include "detection/tests/CrashWorld.h"

#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::CrashTakeoverTests {
namespace {

using Crash::Death;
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
    bool terminate;  // the user answers the first run's threat with TerminateProcess, the kill at once
};

const SettingsRow SettingsRows[] = {
    {"WaitForUserAction off (AutoTerminate, AutoRestore)", {false, true, true}, false},
    {"WaitForUserAction on, no answer", {true, true, true}, false},
    {"WaitForUserAction on, TerminateProcess and the kill at once", {true, true, true}, true},
};

// The first run, dead at step deathAt of its decision (0: before its detection; past its last
// step: after it completed); the world left as the death leaves it. Whether it died at a step.
bool DieAtStep(World& world, const SettingsRow& settings, int deathAt, std::string& trace)
{
    Steps steps(deathAt);
    Run first(world, steps, settings.flags, {});
    first.StartSession({"SESSION-1", false});
    steps.Arm();
    if (deathAt > 0) {
        try {
            first.Detect();
            if (settings.terminate) {
                for (const Run::Threat& threat : first.Threats()) {
                    first.Answer(threat.id, UserActionType::TerminateProcess);
                }
            }
        } catch (const Death&) {
        }
    }
    const bool died = deathAt == 0 || steps.DiedAtStep();
    trace = deathAt == 0 ? "death before the detection"
            : died       ? "death at step " + std::to_string(deathAt) + " (" + steps.Taken()[deathAt - 1] + ")"
                         : "death after the run completed its " + std::to_string(steps.Count()) + " steps";
    steps.Die();
    world.Die(first.Driver());
    trace += "; the record left " + Crash::RecordText(world.recordText, world);
    return died;
}

// Answers every threat the run offers with RestoreFiles; the ids the threats named.
std::set<std::uint64_t> RestoreEveryThreat(Run& run)
{
    std::set<std::uint64_t> named;
    std::set<Protocol::ThreatId> answered;
    for (bool any = true; any;) {
        any = false;
        for (const Run::Threat& threat : run.Threats()) {
            if (answered.insert(threat.id).second) {
                named.insert(threat.named.begin(), threat.named.end());
                run.Answer(threat.id, UserActionType::RestoreFiles);
                any = true;
            }
        }
    }
    return named;
}

// An attacker whose process information the driver refuses as its start is told at the takeover
// (it ended as the restarted service took the session over) is judged from what the driver tells:
// its changes make it suspicious, and its documents are restored by the driver's id for it.
TEST(CrashTakeoverTest, AnAttackerThatEndsAtTheTakeoverIsJudgedFromWhatTheDriverTells)
{
    for (const SettingsRow& settings : SettingsRows) {
        for (int deathAt = 0;; ++deathAt) {
            Morvane::Testing::ScopedLogCapture log;
            World world(Kind::Plain);
            std::string trace;
            const bool died = DieAtStep(world, settings, deathAt, trace);
            // It plays on into the kept session, and ends as the restarted service takes it over.
            if (world.Alive(Role::Attacker)) {
                world.Kill(Role::Attacker);
            }
            SCOPED_TRACE(std::string(settings.name) + ": " + trace);
            const bool recorded = Crash::RecordText(world.recordText, world) != "nothing";

            Steps steps;
            Crash::Run next(world, steps, settings.flags, {});
            next.StartSession({"SESSION-1", true});
            const std::size_t alerts = next.Alerts();
            next.DetectAs(next.Told(Role::Attacker));
            // Judged once: by the notices told again when nothing of the earlier run's decision
            // survived, else by what the record left (or not again, when that decision was done).
            EXPECT_EQ(next.Alerts() - alerts, recorded ? 0u : 1u)
                << "the notices told again of the attacker, whose start the driver could not describe";
            RestoreEveryThreat(next);

            const std::vector<std::wstring> lost = world.Unrestored(world.Id(Role::Attacker));
            EXPECT_TRUE(lost.empty()) << lost.size() << " documents of the attacker lost for good: " << Crash::FilesText(lost);
            if (!died) {
                break;
            }
        }
    }
}

// A host that has ended and whose pid an innocent process holds now keeps the driver's id for it,
// in what an earlier run left as in the notices the driver tells again: its threat, its files and
// its restore go by that id, never to the innocent, which the driver names by another.
TEST(CrashTakeoverTest, AnEndedHostWhosePidAnInnocentHoldsIsDecidedByItsOwnId)
{
    if (!World::CanTakePids()) {
        GTEST_SKIP() << "choosing the pid an innocent process takes needs root: the ended host's pid taken was "
                     << "not tried";
    }
    const Kind kinds[] = {Kind::InjectedCode, Kind::MultiInjection};
    for (const Kind kind : kinds) {
        for (const SettingsRow& settings : SettingsRows) {
            for (int deathAt = 0;; ++deathAt) {
                Morvane::Testing::ScopedLogCapture log;
                World world(kind);
                std::string trace;
                const bool died = DieAtStep(world, settings, deathAt, trace);
                // Ended with the service when its code was held to end with it, else by its owner.
                if (world.Alive(Role::Host)) {
                    world.Kill(Role::Host);
                }
                ASSERT_GT(world.TakePids(), 0);
                SCOPED_TRACE(std::string(kind == Kind::InjectedCode ? "injected code in one host H"
                                                                    : "multi-injection by I into H") +
                             ", " + settings.name + ": " + trace);

                Steps steps;
                Crash::Run next(world, steps, settings.flags, {});
                next.StartSession({"SESSION-1", true});
                // The driver tells again what the host did, under its id.
                next.DetectAs(world.Info(Role::Host));
                const std::set<std::uint64_t> named = RestoreEveryThreat(next);

                const std::vector<std::wstring> lost = world.Unrestored(world.Id(Role::Host));
                EXPECT_TRUE(lost.empty()) << lost.size() << " documents of H lost for good: " << Crash::FilesText(lost);
                Crash::ExpectInnocentUntouched(world, next, Role::Host, named);
                if (!died) {
                    break;
                }
            }
        }
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection::CrashTakeoverTests
