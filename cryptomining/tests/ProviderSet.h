/*
 * Builds a full set of cryptomining providers over hand-driven clocks, timers and fakes, so that
 * tests decide what each provider sees. The constructor creates the providers, stores their owners
 * and then takes a plain pointer to each. A test may move the owners into an engine and go on
 * feeding input through the plain pointers, which stay valid as long as the engine keeps the
 * providers. The set itself has to outlive them, because it holds the sources they were built on.
 */
#pragma once

// The eight providers of the cryptomining engine for tests: the real matcher (the command lines
// from a recording process information collection), timer and window
// visibility providers over a manual clock, manual timers and the fed window list, and the CPU
// usage provider over a fake CPU information object. Made as owned objects (for the engine)
// while the test keeps plain pointers to them.

#include "common/async/testing/ManualTimer.h"
#include "common/cpu/testing/FakeCPUInfo.h"
#include "common/time/testing/ManualClock.h"
#include "cryptomining/providers/CPUUsageProvider.h"
#include "cryptomining/providers/CommandLineProvider.h"
#include "cryptomining/providers/DNSProvider.h"
#include "cryptomining/providers/IPv4Provider.h"
#include "cryptomining/providers/IPv6Provider.h"
#include "cryptomining/providers/PortProvider.h"
#include "cryptomining/providers/TimerProvider.h"
#include "cryptomining/providers/WindowVisibilityProvider.h"
#include "cryptomining/rules/ConditionBuilder.h"
#include "protection/testing/RecordingProcessInfoCollection.h"

#include <memory>

namespace Morvane::Dravik::CryptominingProtection::Testing {

struct ProviderSet {
    ProviderSet();

    // Goes through the plain pointers, so it still works after the owners were moved away. Every
    // builder shares the same providers, so matchers registered through one are still there for
    // the next.
    Rules::ConditionBuilder Builder()
    {
        return Rules::ConditionBuilder(clock, *commandLine, *cpuUsage, *dns, *ipv4, *ipv6, *port, *timer, *visibility);
    }

    // The sources stand before the owners because members are destroyed in reverse order:
    // providers still owned here go first.
    Common::Testing::ManualClock clock;
    Async::Testing::ManualTimerState tick;
    Async::Testing::ManualTimerState refresh;
    // Points into the object that the CPU usage provider owns, so it dangles once that provider is
    // destroyed.
    Common::Testing::FakeCPUInfo* cpuInfo = nullptr;
    Tervalis::Protection::Testing::RecordingProcessInfoCollection processInfo;  // the command lines
    // Its initializer uses refresh, which therefore has to be declared earlier.
    Providers::Windows::ProcessWindowsMonitor windows{Async::Testing::ManualTimerFactory(refresh),
                                                      std::chrono::seconds(3)};

    std::unique_ptr<Providers::RegexMatcherProviderInterface> ownedCommandLine;
    std::unique_ptr<Providers::CPUUsageProviderInterface> ownedCpuUsage;
    std::unique_ptr<Providers::RegexMatcherProviderInterface> ownedDns;
    std::unique_ptr<Providers::IPv4MatcherProviderInterface> ownedIpv4;
    std::unique_ptr<Providers::IPv6MatcherProviderInterface> ownedIpv6;
    std::unique_ptr<Providers::PortMatcherProviderInterface> ownedPort;
    std::unique_ptr<Providers::TimerProviderInterface> ownedTimer;
    std::unique_ptr<Providers::WindowVisibilityProviderInterface> ownedVisibility;

    // These have no initial value; the constructor body sets them after all owners are filled.
    Providers::RegexMatcherProviderInterface* commandLine;
    Providers::CPUUsageProviderInterface* cpuUsage;
    Providers::RegexMatcherProviderInterface* dns;
    Providers::IPv4MatcherProviderInterface* ipv4;
    Providers::IPv6MatcherProviderInterface* ipv6;
    Providers::PortMatcherProviderInterface* port;
    Providers::TimerProviderInterface* timer;
    Providers::WindowVisibilityProviderInterface* visibility;
};

inline ProviderSet::ProviderSet()
{
    auto fakeCpu = std::make_unique<Common::Testing::FakeCPUInfo>();
    // Taken before the move below, which leaves fakeCpu null.
    cpuInfo = fakeCpu.get();
    ownedCommandLine = std::make_unique<Providers::CommandLineProvider>(processInfo);
    ownedCpuUsage = std::make_unique<Providers::Windows::CPUUsageProvider>(std::move(fakeCpu));
    ownedDns = std::make_unique<Providers::DNSProvider>();
    ownedIpv4 = std::make_unique<Providers::IPv4Provider>();
    ownedIpv6 = std::make_unique<Providers::IPv6Provider>();
    ownedPort = std::make_unique<Providers::PortProvider>();
    ownedTimer = std::make_unique<Providers::TimerProvider>(clock, Async::Testing::ManualTimerFactory(tick),
                                                            std::chrono::seconds(1));
    // Reads the set's own window monitor, so a test changes what this provider reports by
    // refreshing windows.
    ownedVisibility = std::make_unique<Providers::Windows::WindowVisibilityProvider>(windows);
    // Moving a unique_ptr later does not move the object it owns, so these addresses stay right
    // after the hand-over.
    commandLine = ownedCommandLine.get();
    cpuUsage = ownedCpuUsage.get();
    dns = ownedDns.get();
    ipv4 = ownedIpv4.get();
    ipv6 = ownedIpv6.get();
    port = ownedPort.get();
    timer = ownedTimer.get();
    visibility = ownedVisibility.get();
}

}  // namespace Morvane::Dravik::CryptominingProtection::Testing
