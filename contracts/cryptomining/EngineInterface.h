#pragma once

// Cryptomining protection: watches processes, evaluates the cryptominer rules over what the
// providers report about them, and reports every process for which a rule holds.
//
//   engine.CryptominerFoundCallback = [](const ProcessId& pid, const Rules::RuleMetadata& rule,
//                                        Rules::RuleTelemetry&& telemetry) { ... };
//   engine.UpdateRules(document);
//   engine.Start();
//   engine.MonitorProcess(pid);

#include "contracts/cryptomining/providers/ProviderInterface.h"
#include "contracts/cryptomining/rules/RuleMetadata.h"
#include "contracts/cryptomining/rules/RuleTelemetry.h"
#include "contracts/cryptomining/rules/cfg/CryptominerRules.h"

#include <functional>
#include <memory>

namespace Morvane::Dravik::CryptominingProtection {

using Providers::ProcessId;

class EngineInterface {
public:
    using FoundCallback =
        std::function<void(const ProcessId& pid, const Rules::RuleMetadata& rule, Rules::RuleTelemetry&& telemetry)>;

    // Set once before events flow; called on the engine's executor.
    FoundCallback CryptominerFoundCallback;

    virtual ~EngineInterface() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void OnSessionDeleted() = 0;
    // An empty document clears the rules and matchers.
    virtual void UpdateRules(std::shared_ptr<Rules::Cfg::CryptominerRules> rules) = 0;
    virtual void MonitorProcess(const ProcessId& pid) = 0;
    virtual void UnmonitorProcess(const ProcessId& pid) = 0;
    // True between a completed start and the next completed stop.
    virtual bool IsConfigured() = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection
