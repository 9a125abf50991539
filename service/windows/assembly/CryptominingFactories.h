#pragma once

// The cryptomining protection's parts, each new and owned by the caller; the engine takes them
// all over.
//
//   auto timers = CreateTimerFactory(cpEngineExecutor);
//   auto timer = CreateTimerProvider(clock, cpEngineExecutor, 1);          // ticks every second
//   auto engine = CreateCryptominingEngine(cpEngineExecutor, CreateProcessCollection(), CreateRuleManager(),
//                                          clock, std::move(commandLine), ...);

#include <cstdint>
#include <memory>

#include "common/async/Executor.h"
#include "common/cpu/CPUInfo.h"
#include "common/time/ClockInterface.h"
#include "cryptomining/Engine.h"
#include "cryptomining/ProcessCollection.h"
#include "cryptomining/providers/CPUUsageProvider.h"
#include "cryptomining/providers/DNSProvider.h"
#include "cryptomining/providers/IPv4Provider.h"
#include "cryptomining/providers/IPv6Provider.h"
#include "cryptomining/providers/PortProvider.h"
#include "cryptomining/providers/ProcessWindowsMonitor.h"
#include "cryptomining/providers/TimerFactory.h"
#include "cryptomining/providers/TimerProvider.h"
#include "cryptomining/providers/WindowVisibilityProvider.h"
#include "cryptomining/providers/windows/DNSEtwProvider.h"
#include "cryptomining/providers/windows/IPEtwProvider.h"
#include "cryptomining/rules/RuleManager.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

namespace Mining = CryptominingProtection;

// On each call a new timer on the executor's I/O loop; the executor outlives the factory.
Mining::Providers::TimerFactory CreateTimerFactory(Async::Executor& executor);

std::unique_ptr<Common::Windows::CPUInfo> CreateCPUInfo();
std::unique_ptr<Mining::Providers::Windows::CPUUsageProvider> CreateCPUUsageProvider(
    std::unique_ptr<Common::CPUInfoInterface> cpuInfo);

std::unique_ptr<Mining::Providers::DNSProvider> CreateDNSProvider();
std::unique_ptr<Mining::Providers::IPv4Provider> CreateIPv4Provider();
std::unique_ptr<Mining::Providers::IPv6Provider> CreateIPv6Provider();
std::unique_ptr<Mining::Providers::PortProvider> CreatePortProvider();

std::unique_ptr<Mining::Providers::Windows::DNSEtwProvider> CreateDNSEtwProvider(
    Mining::Providers::RegexMatcherProviderInterface& dnsProvider, Mining::ProcessCollectionInterface& processes);
std::unique_ptr<Mining::Providers::Windows::IPEtwProvider> CreateIPEtwProvider(
    Mining::Providers::IPv4MatcherProviderInterface& ipv4Provider,
    Mining::Providers::IPv6MatcherProviderInterface& ipv6Provider,
    Mining::Providers::PortMatcherProviderInterface& portProvider, Mining::ProcessCollectionInterface& processes);

// Ticks every periodSeconds on timers of the executor.
std::unique_ptr<Mining::Providers::TimerProvider> CreateTimerProvider(const Common::ClockInterface& clock,
                                                                      Async::Executor& executor,
                                                                      std::uint64_t periodSeconds);
// Enumerates the windows every pollPeriodSeconds on timers of the executor, once started.
std::unique_ptr<Mining::Providers::Windows::ProcessWindowsMonitor> CreateProcessWindowsMonitor(
    Async::Executor& executor, std::uint64_t pollPeriodSeconds);
std::unique_ptr<Mining::Providers::Windows::WindowVisibilityProvider> CreateWindowVisibilityProvider(
    Mining::Providers::Windows::ProcessWindowsMonitor& monitor);

std::unique_ptr<Mining::Windows::ProcessCollection> CreateProcessCollection();
std::unique_ptr<Mining::Rules::RuleManager> CreateRuleManager();

// The engine on the "CPEngine" executor, with no detection callback and not configured.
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
    std::unique_ptr<Mining::Providers::WindowVisibilityProviderInterface> windowVisibility);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
