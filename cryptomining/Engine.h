#pragma once

// The cryptomining protection engine. Everything but the bookkeeping of the watched processes
// runs on its executor ("CPEngine"); providers only post work to it. The providers know a
// process by its pid: when a newer process on a pid replaces the watched one, they forget the
// pid and watch it again, so that the newer process inherits none of the earlier one's matches,
// timers or samples. A provider's report is tied, on the provider's thread, to the driver's id
// of the process watched on the pid at that moment; the evaluation it posts judges and names
// that process, and reaches nothing when, by the time it runs, the pid is no longer watched for
// it (a replacement's forgetting then runs before it, or already ran).

#include "common/async/ExecutorInterface.h"
#include "common/time/ClockInterface.h"
#include "contracts/cryptomining/EngineInterface.h"
#include "cryptomining/ProcessCollectionInterface.h"
#include "cryptomining/providers/CPUUsageProviderInterface.h"
#include "contracts/cryptomining/providers/MatcherProviderInterface.h"
#include "cryptomining/providers/TimerProviderInterface.h"
#include "cryptomining/providers/WindowVisibilityProviderInterface.h"
#include "cryptomining/rules/RuleManagerInterface.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Morvane::Dravik::CryptominingProtection {

class Engine final : public EngineInterface {
public:
    using RuleIds = std::vector<std::uint32_t>;

    Engine(Async::ExecutorInterface& executor, std::unique_ptr<ProcessCollectionInterface> processes,
           std::unique_ptr<Rules::RuleManagerInterface> rules, const Common::ClockInterface& clock,
           std::unique_ptr<Providers::RegexMatcherProviderInterface> commandLine,
           std::unique_ptr<Providers::CPUUsageProviderInterface> cpuUsage,
           std::unique_ptr<Providers::RegexMatcherProviderInterface> dns,
           std::unique_ptr<Providers::IPv4MatcherProviderInterface> ipv4,
           std::unique_ptr<Providers::IPv6MatcherProviderInterface> ipv6,
           std::unique_ptr<Providers::PortMatcherProviderInterface> port,
           std::unique_ptr<Providers::TimerProviderInterface> timer,
           std::unique_ptr<Providers::WindowVisibilityProviderInterface> windowVisibility);

    void Start() override;
    void Stop() override;
    void OnSessionDeleted() override;
    void UpdateRules(std::shared_ptr<Rules::Cfg::CryptominerRules> rules) override;
    void MonitorProcess(const ProcessId& pid, const InternalProcessId& process) override;
    void UnmonitorProcess(const ProcessId& pid, const InternalProcessId& process) override;
    bool IsConfigured() override;

private:
    struct KindLists;

    std::vector<Providers::ProviderInterface*> AllProviders() const;
    void MonitorStep(const ProcessId& pid);
    void UnmonitorStep(const ProcessId& pid);
    void StartTask();
    void StopTask();
    void UpdateTask(const std::shared_ptr<Rules::Cfg::CryptominerRules>& document);
    void AddRule(Rules::Cfg::Rule& rule, KindLists& lists);
    void InstallCallback(Providers::ProviderCallback& callback, const char* kind, bool refresh, RuleIds ids);
    void PostRuleEvaluation(const std::string& kind, bool refresh, const RuleIds& ids, const ProcessId& pid);
    void EvaluateRules(const std::string& kind, bool refresh, const RuleIds& ids, const ProcessId& pid,
                       const InternalProcessId& process);

    Async::ExecutorInterface& executor_;
    std::unique_ptr<ProcessCollectionInterface> processes_;
    std::unique_ptr<Rules::RuleManagerInterface> rules_;
    const Common::ClockInterface& clock_;
    std::unique_ptr<Providers::RegexMatcherProviderInterface> commandLine_;
    std::unique_ptr<Providers::CPUUsageProviderInterface> cpuUsage_;
    std::unique_ptr<Providers::RegexMatcherProviderInterface> dns_;
    std::unique_ptr<Providers::IPv4MatcherProviderInterface> ipv4_;
    std::unique_ptr<Providers::IPv6MatcherProviderInterface> ipv6_;
    std::unique_ptr<Providers::PortMatcherProviderInterface> port_;
    std::unique_ptr<Providers::TimerProviderInterface> timer_;
    std::unique_ptr<Providers::WindowVisibilityProviderInterface> windowVisibility_;
    std::atomic<bool> started_{false};
};

}  // namespace Morvane::Dravik::CryptominingProtection
