/*
 * Watches processes through a set of providers and reports those that match a cryptomining rule.
 * Public calls update the process collection on the caller's thread and post the remaining work to
 * the executor, where the providers are told and rules are rebuilt. UpdateTask turns the rule
 * document into conditions and gives each event provider a callback with the ids of the rules it
 * concerns. A provider event then passes through PostRuleEvaluation to EvaluateRules on the
 * executor, which reports matches through CryptominerFoundCallback. Posted tasks and callbacks
 * hold a plain pointer to the engine, so it must outlive them.
 */
#include "cryptomining/Engine.h"

#include "common/logging/Logger.h"
#include "cryptomining/rules/ConditionBuilder.h"
#include "cryptomining/rules/conditions/AndCondition.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace Morvane::Dravik::CryptominingProtection {

// The rule ids of each event kind; an id is listed once, and only for rules the manager took.
struct Engine::KindLists {
    RuleIds commandLine, dns, ipv4, ipv6, port, timer;
};

namespace {

// A repeated id would make EvaluateRules judge and report the same rule twice for one event.
void AppendOnce(Engine::RuleIds& ids, std::uint32_t id)
{
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
        ids.push_back(id);
    }
}

}  // namespace

// The executor and the clock are kept by reference and must outlive the engine; everything else is
// owned by it.
Engine::Engine(Async::ExecutorInterface& executor, std::unique_ptr<ProcessCollectionInterface> processes,
               std::unique_ptr<Rules::RuleManagerInterface> rules, const Common::ClockInterface& clock,
               std::unique_ptr<Providers::RegexMatcherProviderInterface> commandLine,
               std::unique_ptr<Providers::CPUUsageProviderInterface> cpuUsage,
               std::unique_ptr<Providers::RegexMatcherProviderInterface> dns,
               std::unique_ptr<Providers::IPv4MatcherProviderInterface> ipv4,
               std::unique_ptr<Providers::IPv6MatcherProviderInterface> ipv6,
               std::unique_ptr<Providers::PortMatcherProviderInterface> port,
               std::unique_ptr<Providers::TimerProviderInterface> timer,
               std::unique_ptr<Providers::WindowVisibilityProviderInterface> windowVisibility)
    : executor_(executor),
      processes_(std::move(processes)),
      rules_(std::move(rules)),
      clock_(clock),
      commandLine_(std::move(commandLine)),
      cpuUsage_(std::move(cpuUsage)),
      dns_(std::move(dns)),
      ipv4_(std::move(ipv4)),
      ipv6_(std::move(ipv6)),
      port_(std::move(port)),
      timer_(std::move(timer)),
      windowVisibility_(std::move(windowVisibility))
{
}

// Start and Stop only queue their task, so the engine may not have changed state yet when they
// return.
void Engine::Start()
{
    executor_.Post([this] { StartTask(); });
}

void Engine::Stop()
{
    executor_.Post([this] { StopTask(); });
}

void Engine::OnSessionDeleted()
{
    // The providers forget the processes too, so that a new process that is given one of their
    // ids inherits none of their matches or timers.
    std::vector<ProcessId> forgotten;
    // Copied before the collection is cleared below; a task that read the collection later would
    // no longer find these processes.
    processes_->ForEach([&forgotten](const ProcessId& pid) { forgotten.push_back(pid); });
    executor_.Post([this, forgotten = std::move(forgotten)] {
        if (started_) {
            for (const ProcessId& pid : forgotten) {
                UnmonitorStep(pid);
            }
        }
    });
    processes_->OnSessionDeleted();
}

void Engine::UpdateRules(std::shared_ptr<Rules::Cfg::CryptominerRules> rules)
{
    // The task shares ownership of the document, which keeps it alive until the update runs.
    executor_.Post([this, rules = std::move(rules)] { UpdateTask(rules); });
}

void Engine::MonitorProcess(const ProcessId& pid, const InternalProcessId& process)
{
    // The collection decides on the caller's thread whether the process is new, known or a
    // replacement; a known one needs no further work.
    const auto added = processes_->Add(pid, process);
    if (added == ProcessCollectionInterface::AddResult::Present) {
        return;
    }
    const bool replaced = added == ProcessCollectionInterface::AddResult::Replaced;
    if (replaced) {
        LOG_INFO << "PID " << pid << " is process " << process
                 << " now: cryptomining protection watches it in place of the pid's earlier process";
    }
    // started_ is read when the task runs, so a Start or Stop that ran before it counts. If the
    // engine is not started, nothing is lost: StartTask goes through the whole collection.
    executor_.Post([this, pid, replaced] {
        if (started_) {
            if (replaced) {
                UnmonitorStep(pid);
            }
            MonitorStep(pid);
        }
    });
}

void Engine::UnmonitorProcess(const ProcessId& pid, const InternalProcessId& process)
{
    // Removal needs both the pid and the process to match, so a late notice about an earlier
    // process does not end the watch on its successor.
    if (!processes_->Remove(pid, process)) {
        return;
    }
    executor_.Post([this, pid] {
        if (started_) {
            UnmonitorStep(pid);
        }
    });
}

// Tells whether the engine is running; loaded rules play no part. The flag is atomic because
// callers read it while executor tasks write it.
bool Engine::IsConfigured()
{
    return started_;
}

// The pointers stay owned by the engine. A new provider has to be added here, or it will never
// hear of processes starting or ending.
std::vector<Providers::ProviderInterface*> Engine::AllProviders() const
{
    return {commandLine_.get(), cpuUsage_.get(), dns_.get(),   ipv4_.get(),
            ipv6_.get(),        port_.get(),     timer_.get(), windowVisibility_.get()};
}

void Engine::MonitorStep(const ProcessId& pid)
{
    LOG_INFO << "Monitoring PID " << pid << " for cryptomining protection";
    for (auto* provider : AllProviders()) {
        provider->MonitorProcess(pid);
    }
}

void Engine::UnmonitorStep(const ProcessId& pid)
{
    LOG_INFO << "Unmonitoring PID " << pid << " for cryptomining protection";
    for (auto* provider : AllProviders()) {
        provider->UnmonitorProcess(pid);
    }
}

void Engine::StartTask()
{
    // A second Start changes nothing, so the running processes are not handed to the providers
    // again.
    if (started_) {
        return;
    }
    processes_->ForEach([this](const ProcessId& pid) { MonitorStep(pid); });
    started_ = true;
    LOG_INFO << "Cryptomining protection engine started";
    // The timer starts last, when the processes are watched and started_ is set, since
    // EvaluateRules drops events while it is false.
    timer_->Start();
}

void Engine::StopTask()
{
    if (!started_) {
        return;
    }
    processes_->ForEach([this](const ProcessId& pid) { UnmonitorStep(pid); });
    // Evaluations that were queued earlier and run after this return without judging.
    started_ = false;
    LOG_INFO << "Cryptomining protection engine stopped";
    timer_->Stop();
}

// Replaces the whole rule set: old rules and matchers go first, then the new rules are built, and
// callbacks are installed once the id lists are complete. A null document leaves the engine
// without rules.
void Engine::UpdateTask(const std::shared_ptr<Rules::Cfg::CryptominerRules>& document)
{
    LOG_INFO << "Updating cryptomining protection rule configuration";
    rules_->ClearRules();
    if (started_) {
        // Every timer belonged to a condition of the rules just cleared: none would be asked
        // for again, and each would be reported on every tick until its process went.
        timer_->Stop();
        timer_->Start();
    }
    commandLine_->ClearMatchers();
    dns_->ClearMatchers();
    ipv4_->ClearMatchers();
    ipv6_->ClearMatchers();
    port_->ClearMatchers();
    if (!document) {
        return;
    }
    KindLists lists;
    for (auto& rule : document->Rule) {
        // A rule that throws is logged and skipped, and the rest still load. Its ids are listed
        // only at the end of AddRule, so a failure while building its conditions leaves the lists
        // untouched.
        try {
            AddRule(rule, lists);
        } catch (const std::exception& error) {
            LOG_ERROR << "Skipping cryptomining protection rule: " << error.what();
        }
    }
    InstallCallback(commandLine_->Callback, "command line", true, std::move(lists.commandLine));
    InstallCallback(dns_->Callback, "dns", true, std::move(lists.dns));
    // The timer is the one kind installed without refresh, so its ticks skip the extra CPU usage
    // query before the rules are judged.
    InstallCallback(timer_->Callback, "timer", false, std::move(lists.timer));
    InstallCallback(ipv4_->Callback, "IPv4", true, std::move(lists.ipv4));
    InstallCallback(ipv6_->Callback, "IPv6", true, std::move(lists.ipv6));
    InstallCallback(port_->Callback, "port", true, std::move(lists.port));
}

void Engine::AddRule(Rules::Cfg::Rule& rule, KindLists& lists)
{
    // A fresh builder for each rule, as its Uses flags decide below which event kinds this rule
    // listens to.
    Rules::ConditionBuilder builder(clock_, *commandLine_, *cpuUsage_, *dns_, *ipv4_, *ipv6_, *port_, *timer_,
                                    *windowVisibility_);
    const Rules::RuleMetadata metadata{rule.RuleMetadata.ID, rule.RuleMetadata.Name, rule.RuleMetadata.ShouldAlertUser};
    // Several top-level conditions must all hold.
    std::vector<Rules::ConditionPtr> conditions;
    for (auto& condition : rule.Condition) {
        if (!condition) {
            continue;
        }
        // The builder visits the condition and then hands over what it built; a condition that
        // yields nothing is left out.
        condition->Accept(builder);
        if (auto built = builder.TakeCondition()) {
            conditions.push_back(std::move(built));
        }
    }
    // One condition is used as it is and two or more are joined by an AndCondition. With none, the
    // pointer stays null and the rule manager decides whether to take the rule.
    Rules::ConditionPtr condition;
    if (conditions.size() == 1) {
        condition = std::move(conditions.front());
    } else if (conditions.size() > 1) {
        condition = std::make_unique<Rules::AndCondition>(std::move(conditions));
    }
    if (!rules_->AddRule(metadata, std::move(condition))) {
        return;
    }
    // A rule that uses the command line and a port lands in both lists, so an event of either kind
    // evaluates it. CPU usage and window visibility have no list, so they trigger no evaluation
    // themselves.
    const std::pair<bool, RuleIds*> kinds[] = {
        {builder.UsesCommandLine(), &lists.commandLine}, {builder.UsesDNS(), &lists.dns},
        {builder.UsesIPv4(), &lists.ipv4},               {builder.UsesIPv6(), &lists.ipv6},
        {builder.UsesPort(), &lists.port},               {builder.UsesTimer(), &lists.timer},
    };
    for (const auto& [used, ids] : kinds) {
        if (used) {
            AppendOnce(*ids, metadata.ID);
        }
    }
}

// Overwrites the provider's earlier callback. The new one owns its copies of the kind and the ids,
// independent of the lists in UpdateTask.
void Engine::InstallCallback(Providers::ProviderCallback& callback, const char* kind, bool refresh, RuleIds ids)
{
    callback = [this, kind = std::string(kind), refresh, ids = std::move(ids)](const ProcessId& pid) {
        PostRuleEvaluation(kind, refresh, ids, pid);
    };
}

void Engine::PostRuleEvaluation(const std::string& kind, bool refresh, const RuleIds& ids, const ProcessId& pid)
{
    // The event is of the process watched on the pid now, as it arrives: the evaluation judges
    // that one, whatever process holds the pid by the time it runs.
    const auto process = processes_->Find(pid);
    if (!process) {
        return;
    }
    // Everything is captured by value: kind and ids refer to the installed callback's own copies,
    // which a rule update may replace before this task runs.
    executor_.Post([this, kind, refresh, ids, pid, process = *process] {
        EvaluateRules(kind, refresh, ids, pid, process);
    });
}

void Engine::EvaluateRules(const std::string& kind, bool refresh, const RuleIds& ids, const ProcessId& pid,
                           const InternalProcessId& process)
{
    if (!started_ || !CryptominerFoundCallback) {
        return;
    }
    // A report names the process by the driver's id, so that what is done about it reaches no
    // later holder of the pid; an evaluation of a process that is no longer watched judges
    // nobody, as the matches and samples it would read are another process's or none.
    const auto watched = processes_->Find(pid);
    if (!watched) {
        return;
    }
    // For example, an event of process A on pid 40 is queued, then B takes over pid 40: the ids
    // differ and the event is dropped instead of being blamed on B.
    if (*watched != process) {
        LOG_INFO << "Dropping the " << kind << " event of process " << process << " on PID " << pid
                 << ": the pid is process " << *watched << " now";
        return;
    }
    LOG_DEBUG << "Received " << kind << " event callback on " << pid;
    if (refresh) {
        // The result is discarded: the call is made for its effect on the provider, ahead of the
        // conditions judged below.
        cpuUsage_->GetCPUUsage(pid);
    }
    for (const auto id : ids) {
        // Null means no match for this rule; the loop goes on, so one event can report several
        // rules.
        const auto* metadata = rules_->MatchRule(id, pid);
        if (!metadata) {
            continue;
        }
        // Filled from what the providers last saw for the pid, whatever the event: a report caused
        // by a DNS match also carries the last port.
        Rules::RuleTelemetry telemetry;
        telemetry.RuleID = metadata->ID;
        telemetry.CPUUsagePercent = cpuUsage_->GetCPUUsage(pid);
        telemetry.LastPort = port_->GetLastInput(pid);
        telemetry.LastDNSMatch = dns_->GetLastMatch(pid);
        CryptominerFoundCallback(pid, process, *metadata, std::move(telemetry));
    }
}

}  // namespace Morvane::Dravik::CryptominingProtection
