/*
 * Checks that handle holders close what they own exactly once and that a critical section can be
 * entered again by its owner. Most handle tests use plain integers whose closing is only noted in
 * a global list, so both the number and the order of closes can be compared; they empty that list
 * first.
 */
#include "kernel/win/framework/usermode/CriticalSection.h"
#include "kernel/win/framework/usermode/HandleTraits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

using namespace Morvane::Kernel::UserMode;

namespace {

std::vector<int> g_closed;

void RecordClose(int handle) noexcept
{
    g_closed.push_back(handle);
}

using RecordingTraits = HandleTraits<int, 0, &RecordClose>;

}  // namespace

TEST(Handles, UniqueHandleClosesOnlyAValidHandle)
{
    g_closed.clear();
    {
        UniqueHandle<RecordingTraits> none;
        UniqueHandle<RecordingTraits> invalid(0);
        UniqueHandle<RecordingTraits> held(7);
        UniqueHandle<RecordingTraits> moved(std::move(held));
        EXPECT_FALSE(held.IsValid());
        EXPECT_EQ(moved.Get(), 7);
        UniqueHandle<RecordingTraits> released(9);
        EXPECT_EQ(released.Release(), 9);
        UniqueHandle<RecordingTraits> reset(11);
        reset.Reset(12);
        EXPECT_EQ(g_closed, std::vector<int>{11});
    }
    // Reset closed 11 at once. The locals then go in reverse order of declaration: 12 first,
    // nothing for the released 9, then 7 through the holder it was moved to.
    EXPECT_EQ(g_closed, (std::vector<int>{11, 12, 7}));
}

TEST(Handles, SharedHandleClosesWithTheLastOwner)
{
    g_closed.clear();
    {
        SharedHandle<RecordingTraits> first(5);
        {
            const SharedHandle<RecordingTraits> second = first;
            EXPECT_EQ(second.UseCount(), 2);
            // Closes nothing yet, since the second owner remains until the inner block ends.
            first.Reset();
        }
        EXPECT_EQ(g_closed, std::vector<int>{5});
    }
    EXPECT_EQ(g_closed, std::vector<int>{5});
}

TEST(Handles, DescriptorHolderClosesTheDescriptor)
{
    int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    {
        UniqueDescriptor holder(descriptor);
    }
    // F_GETFD fails on a descriptor that is no longer open.
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
}

TEST(CriticalSection, TheOwnerMayEnterAgainAndLeavesEveryLevel)
{
    CriticalSection section;
    {
        CriticalSectionLock outer(section);
        CriticalSectionLock inner(&section);
        // A null section is accepted and locks nothing.
        CriticalSectionLock none(nullptr);
    }
    // Had a level not been left, this thread would never get in.
    bool entered = false;
    // Needs a second thread, because the owner could enter again even with a level left over.
    std::thread other([&] {
        CriticalSectionLock lock(section);
        entered = true;
    });
    other.join();
    EXPECT_TRUE(entered);
}
