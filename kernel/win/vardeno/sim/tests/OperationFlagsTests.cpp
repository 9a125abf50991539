/*
 * Checks the flags worked out for whoever performs an operation, from the trust status set for a
 * process and the threads recorded as made in it. A table of cases fills a fresh TrustTable and
 * InjectedThreadTable and compares the combined flags; a connection is checked separately.
 */
#include "kernel/win/vardeno/sim/OperationFlags.h"

#include "kernel/win/vardeno/sim/InjectedThreadTable.h"
#include "kernel/win/vardeno/sim/TrustTable.h"

#include <gtest/gtest.h>

using namespace Morvane::Platform::DriverSim;

namespace {

TEST(DriverOperationFlags, FollowTheTrustStatusAndInjectedThreads)
{
    constexpr std::uint32_t untrusted = OperationFlag::kUntrustedProcess;
    constexpr std::uint32_t injected = OperationFlag::kInjectedCode;
    const struct {
        std::optional<std::uint32_t> status;  // nothing: nothing was said of the process
        bool threadFromAnother;
        std::uint32_t flags;
    } cases[] = {
        {std::nullopt, false, untrusted},
        {std::nullopt, true, untrusted | injected},
        {TrustStatus::kNotTrusted, false, untrusted},
        {TrustStatus::kWhiteListed, false, 0},
        {TrustStatus::kWhiteListed, true, injected},
        {TrustStatus::kBlackListed, true, untrusted | injected},
        {TrustStatus::kTrackedOnly, false, untrusted},
        {TrustStatus::kWhiteListedIgnoreInjections, true, 0},
    };
    std::uint64_t pid = 1'000'000'000;  // no real process: its image is not looked at
    for (const auto& item : cases) {
        // A new id for each case, along with new tables, keeps one case from affecting the next.
        ++pid;
        TrustTable trust;
        InjectedThreadTable threads;
        if (item.status) {
            trust.SetProcess(pid, *item.status);
        }
        // A thread a process made in itself is no injection.
        threads.Record(pid, pid, 7, 0);
        if (item.threadFromAnother) {
            // The maker comes first and the process that receives the thread second, so here
            // process 42 makes a thread in pid.
            threads.Record(42, pid, 8, 0);
        }
        EXPECT_EQ(DriverOperationFlags(Actor::Process(pid), trust, threads), item.flags)
            << item.status.value_or(99) << " " << item.threadFromAnother;
    }
    // With empty tables a process would be flagged as untrusted, but a connection gets no flags.
    TrustTable trust;
    InjectedThreadTable threads;
    EXPECT_EQ(DriverOperationFlags(Actor::Connection(3), trust, threads), 0u);
}

}  // namespace
