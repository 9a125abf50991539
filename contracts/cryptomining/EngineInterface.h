#pragma once

// Cryptomining protection: watches processes, evaluates the cryptominer rules over what the
// providers report about them, and reports every process for which a rule holds.
//
//   engine.CryptominerFoundCallback = [](const ProcessId& pid, const InternalProcessId& process,
//                                        const Rules::RuleMetadata& rule, Rules::RuleTelemetry&& telemetry) { ... };
//   engine.UpdateRules(document);
//   engine.Start();
//   engine.MonitorProcess(info.systemWideId, info.internalId);
//
// The watched processes are kept by their pid, which the providers' events name, each with the
// driver's id of the process that holds it: a start on a pid the engine still watches for an
// earlier process (whose end is not told yet) watches the new one in its place, an end removes
// the pid only when it names the process watched, and a report names the process it judged by
// the driver's id, so that the receiver acts on that process or, once it has ended, on none.

#include "common/identity/ProcessID.h"
#include "contracts/cryptomining/providers/ProviderInterface.h"
#include "contracts/cryptomining/rules/RuleMetadata.h"
#include "contracts/cryptomining/rules/RuleTelemetry.h"
#include "contracts/cryptomining/rules/cfg/CryptominerRules.h"

#include <functional>
#include <memory>

namespace Morvane::Dravik::CryptominingProtection {

using Providers::ProcessId;
// The driver's id of a process, which no later holder of its pid takes.
using InternalProcessId = Common::ProcessID<Common::InternalTag>;

class EngineInterface {
public:
    using FoundCallback = std::function<void(const ProcessId& pid, const InternalProcessId& process,
                                             const Rules::RuleMetadata& rule, Rules::RuleTelemetry&& telemetry)>;

    // Set once before events flow; called on the engine's executor.
    FoundCallback CryptominerFoundCallback;

    virtual ~EngineInterface() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void OnSessionDeleted() = 0;
    // An empty document clears the rules and matchers.
    virtual void UpdateRules(std::shared_ptr<Rules::Cfg::CryptominerRules> rules) = 0;
    // The process that holds the pid, named by the driver's id, is to be watched.
    virtual void MonitorProcess(const ProcessId& pid, const InternalProcessId& process) = 0;
    // The process is no longer to be watched; nothing when the pid is watched for another one.
    virtual void UnmonitorProcess(const ProcessId& pid, const InternalProcessId& process) = 0;
    // True between a completed start and the next completed stop.
    virtual bool IsConfigured() = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection
