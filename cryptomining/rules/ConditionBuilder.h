#pragma once

// Turns a document condition into a runtime condition: registers the matchers it names with the
// providers, checks its values and marks every event kind that occurs in the tree.
//
//   ConditionBuilder builder(clock, commandLine, cpu, dns, ipv4, ipv6, ports, timers, visibility);
//   rule.Condition[0]->Accept(builder);     // throws when a value is invalid
//   ConditionPtr condition = builder.TakeCondition();
//   if (builder.UsesDNS()) { ... }
//
// One builder serves one rule. Matchers registered before a failure stay registered.

#include "common/time/ClockInterface.h"
#include "cryptomining/providers/CPUUsageProviderInterface.h"
#include "contracts/cryptomining/providers/MatcherProviderInterface.h"
#include "cryptomining/providers/TimerProviderInterface.h"
#include "cryptomining/providers/WindowVisibilityProviderInterface.h"
#include "cryptomining/rules/ConditionInterface.h"
#include "contracts/cryptomining/rules/cfg/Condition.h"

namespace Morvane::Dravik::CryptominingProtection::Rules {

class ConditionBuilder final : public Cfg::Condition::Visitor {
public:
    ConditionBuilder(const Common::ClockInterface& clock, Providers::RegexMatcherProviderInterface& commandLine,
                     Providers::CPUUsageProviderInterface& cpuUsage, Providers::RegexMatcherProviderInterface& dns,
                     Providers::IPv4MatcherProviderInterface& ipv4, Providers::IPv6MatcherProviderInterface& ipv6,
                     Providers::PortMatcherProviderInterface& port, Providers::TimerProviderInterface& timer,
                     Providers::WindowVisibilityProviderInterface& windowVisibility);

    void Visit(Cfg::WindowVisibility& condition) override;
    void Visit(Cfg::Timer& condition) override;
    void Visit(Cfg::Ports& condition) override;
    void Visit(Cfg::Or& condition) override;
    void Visit(Cfg::IPv6Addresses& condition) override;
    void Visit(Cfg::IPv4Addresses& condition) override;
    void Visit(Cfg::DNSRegex& condition) override;
    void Visit(Cfg::CommandLine& condition) override;
    void Visit(Cfg::CPUUsage& condition) override;
    void Visit(Cfg::And& condition) override;
    void Visit(Cfg::Condition& condition) override;

    // The condition built last; the builder holds none afterwards.
    ConditionPtr TakeCondition();

    bool UsesCommandLine() const { return commandLineMark_; }
    bool UsesDNS() const { return dnsMark_; }
    bool UsesIPv4() const { return ipv4Mark_; }
    bool UsesIPv6() const { return ipv6Mark_; }
    bool UsesPort() const { return portMark_; }
    bool UsesTimer() const { return timerMark_; }

private:
    // Builds the child and takes it; throws "Failed to get condition" when it yields none.
    ConditionPtr BuildChild(Cfg::Condition& child);
    std::vector<ConditionPtr> BuildChildren(const Cfg::ConditionList& children);

    const Common::ClockInterface& clock_;
    Providers::RegexMatcherProviderInterface& commandLine_;
    Providers::CPUUsageProviderInterface& cpuUsage_;
    Providers::RegexMatcherProviderInterface& dns_;
    Providers::IPv4MatcherProviderInterface& ipv4_;
    Providers::IPv6MatcherProviderInterface& ipv6_;
    Providers::PortMatcherProviderInterface& port_;
    Providers::TimerProviderInterface& timer_;
    Providers::WindowVisibilityProviderInterface& windowVisibility_;
    ConditionPtr condition_;
    bool commandLineMark_ = false;
    bool dnsMark_ = false;
    bool ipv4Mark_ = false;
    bool ipv6Mark_ = false;
    bool portMark_ = false;
    bool timerMark_ = false;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
