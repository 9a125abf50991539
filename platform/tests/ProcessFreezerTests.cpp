/*
 * Holds real child processes in a cgroup freezer and checks from outside that they stand still, go
 * on, or end. Each child counts into a file, so whether the number moves shows if the process
 * truly runs, apart from what the freezer reports. The fixture skips where cgroups cannot be used
 * and afterwards requires that the groups can be removed, so a test must release or end what it
 * holds.
 */
#include "platform/process/ProcessFreezer.h"
#include "platform/process/ProcessHandle.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/ProcessEnd.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace Morvane::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::ChildProcess;

// A child that counts as fast as it can into a file: the count moves only while it runs.
class Counter {
public:
    // The shell receives the file's path as $0, the first argument after the script. File()
    // already uses dir_ here, so dir_ must stay declared before child_; this order also ends the
    // child before its folder is removed.
    Counter() : child_({"sh", "-c", "i=0; while :; do i=$((i+1)); echo $i > \"$0\"; done", File().string()}) {}

    std::uint32_t Pid() const { return static_cast<std::uint32_t>(child_.Pid()); }
    ChildProcess& Child() { return child_; }
    // Can return an empty text, before the file exists or between the shell's emptying and writing
    // it. Callers only compare counts, and the file cannot change while the child is held.
    std::string Count() const
    {
        std::string count;
        std::getline(std::ifstream(File()), count);
        return count;
    }
    // Whether the count moves within two seconds.
    bool Moves() const
    {
        const std::string first = Count();
        // Makes 200 checks 10 ms apart. A running child is noticed at once, but the answer false
        // costs the full two seconds.
        for (int i = 0; i < 200; ++i) {
            std::this_thread::sleep_for(10ms);
            if (Count() != first) {
                return true;
            }
        }
        return false;
    }

private:
    std::filesystem::path File() const { return dir_.Path() / "count"; }

    Testing::TempDir dir_;
    ChildProcess child_;
};

class ProcessFreezerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "only root moves processes between cgroups";
        }
        if (!Freezer::Usable()) {
            GTEST_SKIP() << "no writable cgroup freezer here (a container, or neither v2 nor v1's freezer mounted)";
        }
    }

    // No group is left behind: the last held process that ended leaves it once collected, which
    // the kernel may count a moment later.
    void TearDown() override
    {
        // Tries for up to about five seconds, 500 times 10 ms. GoogleTest calls this after a skip
        // in SetUp as well, so the removal has to succeed with no group made. The scoped root is
        // still in effect, as members are destroyed later.
        bool removed = Freezer::RemoveEmptyGroups();
        for (int i = 0; i < 500 && !removed; ++i) {
            std::this_thread::sleep_for(10ms);
            removed = Freezer::RemoveEmptyGroups();
        }
        EXPECT_TRUE(removed) << "the machine root's group of held processes is left behind";
    }

    Testing::ScopedMachineRoot root_;
};

TEST_F(ProcessFreezerTest, AHeldProcessStaysHeldWhateverItsUserSignalsUntilItIsLetGoToItsOwnGroup)
{
    Counter counter;
    // Waits until the child has really started counting; otherwise a child that was merely slow to
    // start could pass for a held one.
    ASSERT_TRUE(counter.Moves());
    // Noted before the process is held, to compare with the groups it is in after its release.
    const auto v2Group = Freezer::GroupOf(counter.Pid(), "");
    const auto v1Group = Freezer::GroupOf(counter.Pid(), "freezer");
    auto process = ProcessHandle::Open(counter.Pid());
    ASSERT_TRUE(process);

    ASSERT_TRUE(process->Suspend());
    EXPECT_TRUE(process->IsFrozen());
    EXPECT_EQ(Freezer::HeldProcesses(), std::vector<std::uint32_t>{counter.Pid()});
    // Read only once the process is frozen, so that this number must still stand after all the
    // signals.
    const std::string held = counter.Count();

    // Once, and then in a loop from another process of its user, as its helper would.
    ASSERT_EQ(::kill(static_cast<pid_t>(counter.Pid()), SIGCONT), 0);
    // SIGCONT ends a stop made by a signal but does not thaw a cgroup, so this would fail if
    // Suspend only sent SIGSTOP.
    EXPECT_FALSE(counter.Moves()) << "continued once";
    // Here $0 is the counter's process number. The loop sends 3000 signals, and the exit status
    // checked below shows that it ended normally.
    ChildProcess helper({"sh", "-c", "for i in $(seq 3000); do kill -CONT \"$0\"; done", std::to_string(counter.Pid())});
    EXPECT_TRUE(Testing::ExitedWith(helper.Wait(60s), 0));
    EXPECT_FALSE(counter.Moves()) << "continued in a loop";
    EXPECT_EQ(counter.Count(), held);
    EXPECT_TRUE(process->IsFrozen());

    ASSERT_TRUE(process->Resume());
    EXPECT_FALSE(process->IsFrozen());
    EXPECT_TRUE(counter.Moves());
    EXPECT_EQ(Freezer::GroupOf(counter.Pid(), ""), v2Group) << "back in its own group";
    EXPECT_EQ(Freezer::GroupOf(counter.Pid(), "freezer"), v1Group);
    EXPECT_TRUE(Freezer::HeldProcesses().empty());
    // Releasing a process that is not held reports false.
    EXPECT_FALSE(Freezer::Release(counter.Pid())) << "nothing is held any more";
}

TEST_F(ProcessFreezerTest, AHeldProcessIsEndedByTerminate)
{
    Counter counter;
    auto process = ProcessHandle::Open(counter.Pid());
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->Suspend());
    ASSERT_TRUE(process->IsFrozen());

    ASSERT_TRUE(process->Terminate());
    // Waiting also collects the child. A signal that stayed pending on the frozen process would
    // let the ten seconds pass without a status.
    const auto status = counter.Child().Wait(10s);
    ASSERT_TRUE(status) << "a frozen process takes its SIGKILL";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_TRUE(Freezer::HeldProcesses().empty());
}

TEST_F(ProcessFreezerTest, EachMachineRootHoldsInAGroupOfItsOwn)
{
    // Both children are declared outside the inner block, so they outlive the second root and can
    // be checked after it is gone.
    Counter first;
    Counter second;
    ASSERT_TRUE(Freezer::Hold(first.Pid()));
    {
        Testing::ScopedMachineRoot other;
        // Hold uses the machine root in effect at the time of the call, so the second process goes
        // into another group than the first.
        ASSERT_TRUE(Freezer::Hold(second.Pid()));
        EXPECT_EQ(Freezer::HeldProcesses(), std::vector<std::uint32_t>{second.Pid()});
        EXPECT_NE(Freezer::GroupOf(first.Pid(), ""), Freezer::GroupOf(second.Pid(), ""));
        // IsHeld answers for a process held under whichever root, while HeldProcesses lists only
        // those of the current one.
        EXPECT_TRUE(Freezer::IsHeld(first.Pid())) << "held, though by another root";
        // Has to happen while the inner root is still in effect, since the group that holds this
        // process is that root's.
        EXPECT_TRUE(Freezer::Release(second.Pid()));
        EXPECT_TRUE(Freezer::HeldProcesses().empty());
    }
    // The outer root is in effect again, and its list was not touched by what happened under the
    // other.
    EXPECT_EQ(Freezer::HeldProcesses(), std::vector<std::uint32_t>{first.Pid()});
    EXPECT_TRUE(Freezer::Release(first.Pid()));
    EXPECT_TRUE(first.Moves());
    EXPECT_TRUE(second.Moves());
}

// A process a test holds and then ends (ChildProcess's end) is let out, also under cgroup v1,
// where it would otherwise never take its SIGKILL.
TEST_F(ProcessFreezerTest, AHeldChildIsEndedWithItsObject)
{
    std::uint32_t pid = 0;
    {
        // Leaving this block destroys the counter while its process is still held, with no call to
        // Release. The empty list afterwards, and the fixture's removal of the group, show that
        // nothing stayed behind.
        Counter counter;
        pid = counter.Pid();
        ASSERT_TRUE(Freezer::Hold(pid));
    }
    EXPECT_TRUE(Freezer::HeldProcesses().empty());
}

}  // namespace
}  // namespace Morvane::Platform
