/*
 * Checks that the reset mode decides whether a successful wait leaves an event signalled, for one
 * event and for several. A wait of zero only polls the present state, so the single-threaded
 * checks never block.
 */
#include "platform/sync/Event.h"

#include <gtest/gtest.h>

#include <thread>

namespace Morvane::Platform::Sync {
namespace {

using namespace std::chrono_literals;

TEST(Event, ManualResetStaysSignalledUntilReset)
{
    Event event(Event::ResetMode::Manual);
    EXPECT_FALSE(event.Wait(0ns));
    event.Set();
    EXPECT_TRUE(event.Wait(0ns));
    EXPECT_TRUE(event.Wait(0ns));
    event.Reset();
    EXPECT_FALSE(event.IsSet());
}

TEST(Event, AutoResetReleasesOneWait)
{
    Event event(Event::ResetMode::Automatic, true);
    EXPECT_TRUE(event.Wait(0ns));
    EXPECT_FALSE(event.Wait(0ns));
}

TEST(Event, WakesAWaiterOnAnotherThread)
{
    Event event;
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);  // the waiter is most likely waiting by now
        event.Set();
    });
    // The limit turns a lost wake-up into a failed test instead of a hang; normally the wait ends
    // after about 20 ms.
    const bool woken = event.Wait(60s);
    setter.join();
    EXPECT_TRUE(woken) << "Set on another thread did not wake the waiter within 60 s";
}

TEST(Event, WaitForAnyReportsTheSignalledOneAndConsumesAutoReset)
{
    Event manual;
    Event automatic(Event::ResetMode::Automatic);
    EXPECT_FALSE(WaitForAny({&manual, &automatic}, 1ms).has_value());
    std::thread setter([&] { automatic.Set(); });
    // The null entry is skipped but keeps its place, so the third pointer is reported as index 2,
    // not 1.
    EXPECT_EQ(WaitForAny({&manual, nullptr, &automatic}, 60s), std::optional<std::size_t>(2));
    setter.join();
    EXPECT_FALSE(automatic.IsSet());
    manual.Set();
    // The earlier wait used up the automatic event, so only the manual one, at index 1, can
    // answer.
    EXPECT_EQ(WaitForAny({&automatic, &manual}, 0ns), std::optional<std::size_t>(1));
    EXPECT_TRUE(manual.IsSet());
}

}  // namespace
}  // namespace Morvane::Platform::Sync
