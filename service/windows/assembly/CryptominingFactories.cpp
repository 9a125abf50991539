/*
 * Builds the parts of the cryptomining engine and, from them, the engine itself. Objects passed as
 * std::unique_ptr go over to the new object; executors, the clock, the matchers given to the event
 * providers and the windows monitor are passed by reference and stay with their owner. That sets
 * the order of calls: matchers and the process collection come before the event providers that
 * refer to them, and the monitor before the visibility provider. The engine comes last, because it
 * takes its parts over.
 */
#include "service/windows/assembly/CryptominingFactories.h"

#include "common/async/Timer.h"
#include "service/windows/assembly/TimeConversions.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

Mining::Providers::TimerFactory CreateTimerFactory(Async::Executor& executor)
{
    // The capture refers to the executor itself, not to the function's parameter, so the lambda
    // stays usable after this function has returned. The written return type turns the concrete
    // timer into the interface pointer.
    return [&executor]() -> std::unique_ptr<Async::TimerInterface> { return std::make_unique<Async::Timer>(executor); };
}

std::unique_ptr<Common::Windows::CPUInfo> CreateCPUInfo()
{
    return std::make_unique<Common::Windows::CPUInfo>();
}

std::unique_ptr<Mining::Providers::Windows::CPUUsageProvider> CreateCPUUsageProvider(
    std::unique_ptr<Common::CPUInfoInterface> cpuInfo)
{
    // The caller's pointer is null after this, so one CPUInfo serves one provider.
    return std::make_unique<Mining::Providers::Windows::CPUUsageProvider>(std::move(cpuInfo));
}

std::unique_ptr<Mining::Providers::DNSProvider> CreateDNSProvider()
{
    return std::make_unique<Mining::Providers::DNSProvider>();
}

std::unique_ptr<Mining::Providers::IPv4Provider> CreateIPv4Provider()
{
    return std::make_unique<Mining::Providers::IPv4Provider>();
}

std::unique_ptr<Mining::Providers::IPv6Provider> CreateIPv6Provider()
{
    return std::make_unique<Mining::Providers::IPv6Provider>();
}

std::unique_ptr<Mining::Providers::PortProvider> CreatePortProvider()
{
    return std::make_unique<Mining::Providers::PortProvider>();
}

// Takes plain references and no ownership: whoever holds the matcher and the collection must keep
// both alive for as long as the provider uses them.
std::unique_ptr<Mining::Providers::Windows::DNSEtwProvider> CreateDNSEtwProvider(
    Mining::Providers::RegexMatcherProviderInterface& dnsProvider, Mining::ProcessCollectionInterface& processes)
{
    return std::make_unique<Mining::Providers::Windows::DNSEtwProvider>(dnsProvider, processes);
}

// Addresses and ports are matched by three separate objects, all lent. The process collection can
// be the same one that CreateDNSEtwProvider got, so that both event providers work on one set of
// processes.
std::unique_ptr<Mining::Providers::Windows::IPEtwProvider> CreateIPEtwProvider(
    Mining::Providers::IPv4MatcherProviderInterface& ipv4Provider,
    Mining::Providers::IPv6MatcherProviderInterface& ipv6Provider,
    Mining::Providers::PortMatcherProviderInterface& portProvider, Mining::ProcessCollectionInterface& processes)
{
    return std::make_unique<Mining::Providers::Windows::IPEtwProvider>(ipv4Provider, ipv6Provider, portProvider,
                                                                       processes);
}

std::unique_ptr<Mining::Providers::TimerProvider> CreateTimerProvider(const Common::ClockInterface& clock,
                                                                      Async::Executor& executor,
                                                                      std::uint64_t periodSeconds)
{
    // The provider gets a factory instead of a finished timer, so it can make timers itself. The
    // period is converted on the way in: 1 second is passed on as 1,000,000,000 nanoseconds.
    return std::make_unique<Mining::Providers::TimerProvider>(clock, CreateTimerFactory(executor),
                                                              SecondsToNanoseconds(periodSeconds));
}

std::unique_ptr<Mining::Providers::Windows::ProcessWindowsMonitor> CreateProcessWindowsMonitor(
    Async::Executor& executor, std::uint64_t pollPeriodSeconds)
{
    return std::make_unique<Mining::Providers::Windows::ProcessWindowsMonitor>(
        CreateTimerFactory(executor), SecondsToNanoseconds(pollPeriodSeconds));
}

// The engine takes over the visibility provider but has no parameter for the monitor, so the
// monitor needs an owner of its own that keeps it alive while the provider uses it.
std::unique_ptr<Mining::Providers::Windows::WindowVisibilityProvider> CreateWindowVisibilityProvider(
    Mining::Providers::Windows::ProcessWindowsMonitor& monitor)
{
    return std::make_unique<Mining::Providers::Windows::WindowVisibilityProvider>(monitor);
}

std::unique_ptr<Mining::Windows::ProcessCollection> CreateProcessCollection()
{
    return std::make_unique<Mining::Windows::ProcessCollection>();
}

std::unique_ptr<Mining::Rules::RuleManager> CreateRuleManager()
{
    return std::make_unique<Mining::Rules::RuleManager>();
}

// The parameters commandLine and dns have the same type, so swapping them would still compile;
// keep their order in step with the constructor call below.
std::unique_ptr<Mining::Engine> CreateCryptominingEngine(
    Async::ExecutorInterface& executor, std::unique_ptr<Mining::ProcessCollectionInterface> processes,
    std::unique_ptr<Mining::Rules::RuleManagerInterface> rules, const Common::ClockInterface& clock,
    std::unique_ptr<Mining::Providers::RegexMatcherProviderInterface> commandLine,
    std::unique_ptr<Mining::Providers::CPUUsageProviderInterface> cpuUsage,
    std::unique_ptr<Mining::Providers::RegexMatcherProviderInterface> dns,
    std::unique_ptr<Mining::Providers::IPv4MatcherProviderInterface> ipv4,
    std::unique_ptr<Mining::Providers::IPv6MatcherProviderInterface> ipv6,
    std::unique_ptr<Mining::Providers::PortMatcherProviderInterface> port,
    std::unique_ptr<Mining::Providers::TimerProviderInterface> timer,
    std::unique_ptr<Mining::Providers::WindowVisibilityProviderInterface> windowVisibility)
{
    // Moving a unique_ptr leaves the object at its address, so references given earlier to the
    // event providers still point to the same matchers and collection. From here on those live
    // only as long as the engine keeps them, and the caller's own pointers are null.
    return std::make_unique<Mining::Engine>(executor, std::move(processes), std::move(rules), clock,
                                            std::move(commandLine), std::move(cpuUsage), std::move(dns),
                                            std::move(ipv4), std::move(ipv6), std::move(port), std::move(timer),
                                            std::move(windowVisibility));
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
