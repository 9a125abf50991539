#pragma once

// The driver's view of processes and connections: which processes it guards against
// termination, injection and suspension, and how far it trusts processes, image files and
// connections. It also carries the eight process-event handlers through which the driver
// callbacks reach the backend core.
//
//   monitor.processStartedHandler = [&](const ProcessInfo& process) { fileMonitor.OnConditionProcessStarted(...); };
//   monitor.OnProcessStateChanged(process, ProcessState::Started);   // guards it when it should be
//   monitor.SetProcessTrustStatus(process, TrustStatus::WhiteListed);
//   monitor.SetConnectionTrustStatusByName(L"host\\DOMAIN\\user", TrustStatus::BlackListed);
//
// Handlers are set once by the backend core before a session starts; an empty one is not called.
// Every operation may be called from any thread; nothing throws. Every operation but the list
// runs on the calling thread.

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"
#include "config/settings/SelfDefense.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "common/identity/ProcessState.h"
#include "contracts/protection/trust/TrustStatus.h"
#include "contracts/updates/UpdatableInterface.h"

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

class ProcessMonitorInterface : public UpdatableInterface<Cfg::SelfDefense> {
public:
    // The process event handlers.
    // A process started or stopped (driver callback).
    std::function<void(const ProcessInfo& process, ProcessState state)> processStateHandler;
    // May the accessor open the target process (absent when the driver does not know it)? True allows.
    std::function<bool(const boost::optional<ProcessInfo>& target, const ProcessInfo& accessor)> processAccessHandler;
    // May the accessor open a guarded thread? True allows.
    std::function<bool(const ProcessInfo& accessor)> threadAccessHandler;
    // The process's driver status became white listed (with or without injections) ...
    std::function<void(const ProcessInfo& process)> processTrustedHandler;
    // ... or any other status.
    std::function<void(const ProcessInfo& process)> processUntrustedHandler;
    // A process started, after the guarding decision; a process stopped, after it was unguarded.
    std::function<void(const ProcessInfo& process)> processStartedHandler;
    std::function<void(const ProcessInfo& process)> processStoppedHandler;
    // The source created a thread in the target.
    std::function<void(const ProcessInfo& source, const ProcessInfo& target)> remoteThreadHandler;

    // A driver session exists: the stored self-defense document is applied again, and the running
    // processes of vendors and of the maker are guarded again.
    virtual void OnSessionCreated() = 0;
    // The driver session is gone: guarded processes and connections are forgotten (no driver call).
    virtual void OnSessionDeleted() = 0;
    // Guards the process the driver named, opened by the driver's id: one that has ended, whoever
    // holds its pid now, is not guarded. The guard is kept by the pid (the driver's item names the
    // pid) with the driver's id of the process it guards.
    virtual void MonitorProcess(const ProcessInfo& process) = 0;
    // Drops the guard of the process's pid when it guards this process; a guard of another process
    // on the pid (a later one, whose start was told before this one's end) stays.
    virtual void UnmonitorProcess(const ProcessInfo& process) = 0;
    virtual void UnmonitorAllProcesses() = 0;
    // False only when the process information collection knows the internal id with another pid.
    virtual bool IsProcessIdConsistent(InternalProcessId internalId, SystemWideProcessId processId) = 0;
    virtual void SetImageFileTrustStatus(const std::wstring& imagePath, TrustStatus status) = 0;
    // The status of every image of a list (a user list's, all of them at a session start), set as
    // one task of the "rules" executor, as the file monitor sends an exclusion list: several
    // requests under way at once, one log line for the list (a line per image only at debug
    // level, a refused one at warning). Returns at once. StopRuleWork ends it. Without a driver
    // session nothing is sent (a session's start sends the lists whole). `sent` runs on the
    // "rules" executor once every image of the list was sent, never when a stop or a missing
    // session kept one back.
    virtual void SetImageFileTrustStatusList(std::vector<std::wstring> imagePaths, TrustStatus status,
                                             std::function<void()> sent = {}) = 0;
    // The service stops: a list under way sends no further request, with one line naming how
    // many of its images it left, and lists posted later are dropped. Any thread; never undone.
    virtual void StopRuleWork() = 0;
    virtual void SetProcessTrustStatus(const ProcessInfo& process, TrustStatus status) = 0;
    // A connection named host, backslash, account (domain, backslash, user). A status other than
    // NotTrusted is remembered and sent once SetConnectionTrustStatus supplies the connection's id;
    // NotTrusted is sent for a known name, which is then forgotten.
    virtual void SetConnectionTrustStatusByName(const std::wstring& name, TrustStatus status) = 0;
    // SetConnectionTrustStatusByName for each name of a list (a user list's change of many
    // names), on the calling thread, with one info line for the list and a line per name only
    // at debug level.
    virtual void SetConnectionTrustStatusByNameList(const std::vector<std::wstring>& names, TrustStatus status) = 0;
    virtual void SetConnectionTrustStatus(const ConnectionInfo& connection, TrustStatus status) = 0;
    virtual void OnProcessStateChanged(const ProcessInfo& process, ProcessState state) = 0;
    // The id stored for the name (letter case ignored); empty when absent or not yet known.
    virtual std::optional<std::uint64_t> FindConnectionId(const std::wstring& name) = 0;
    virtual void OnRemoteThreadCreated(const ProcessInfo& source, const ProcessInfo& target) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
