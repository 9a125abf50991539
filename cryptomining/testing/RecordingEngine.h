#pragma once

// Recording fake of EngineInterface: every call as one line of text, in order; Start and Stop
// set IsConfigured at once; Report calls CryptominerFoundCallback as the engine would.
//
//   Testing::RecordingEngine engine;
//   handler.Run(engine);
//   EXPECT_EQ(engine.Calls(), (std::vector<std::string>{"Start", "MonitorProcess 4711 17"}));
//   engine.Report(pid, process, {7, "rule", true}, {});
//
// A process is recorded by its pid and the driver's id ("MonitorProcess <pid> <internal id>").
//
// With a shared log set before the code under test runs, every call is also recorded there as
// "Engine::<line>", ordered among other components' calls.

#include "common/testing/SharedCallLog.h"
#include "contracts/cryptomining/EngineInterface.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Dravik::CryptominingProtection::Testing {

class RecordingEngine final : public EngineInterface {
public:
    void Start() override
    {
        Record("Start");
        std::lock_guard guard(lock_);
        configured_ = true;
    }
    void Stop() override
    {
        Record("Stop");
        std::lock_guard guard(lock_);
        configured_ = false;
    }
    void OnSessionDeleted() override { Record("OnSessionDeleted"); }
    void UpdateRules(std::shared_ptr<Rules::Cfg::CryptominerRules> rules) override
    {
        Record(rules ? "UpdateRules " + std::to_string(rules->Rule.size()) + " rule(s)" : "UpdateRules none");
        std::lock_guard guard(lock_);
        lastRules_ = std::move(rules);
    }
    void MonitorProcess(const ProcessId& pid, const InternalProcessId& process) override
    {
        Record("MonitorProcess " + Ids(pid, process));
    }
    void UnmonitorProcess(const ProcessId& pid, const InternalProcessId& process) override
    {
        Record("UnmonitorProcess " + Ids(pid, process));
    }
    bool IsConfigured() override
    {
        Record("IsConfigured");
        std::lock_guard guard(lock_);
        return configured_;
    }

    // Reports a hit through CryptominerFoundCallback, when one is set.
    void Report(const ProcessId& pid, const InternalProcessId& process, const Rules::RuleMetadata& rule,
                Rules::RuleTelemetry telemetry)
    {
        if (CryptominerFoundCallback) {
            CryptominerFoundCallback(pid, process, rule, std::move(telemetry));
        }
    }

    std::vector<std::string> Calls() const
    {
        std::lock_guard guard(lock_);
        return calls_;
    }
    std::shared_ptr<Rules::Cfg::CryptominerRules> LastRules() const
    {
        std::lock_guard guard(lock_);
        return lastRules_;
    }

    std::shared_ptr<Morvane::Testing::SharedCallLog> sharedLog;

private:
    static std::string Ids(const ProcessId& pid, const InternalProcessId& process)
    {
        return std::to_string(pid.Value()) + " " + std::to_string(process.Value());
    }
    void Record(std::string call)
    {
        Morvane::Testing::RecordCall(sharedLog, "Engine::" + call);
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    std::shared_ptr<Rules::Cfg::CryptominerRules> lastRules_;
    bool configured_ = false;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Testing
