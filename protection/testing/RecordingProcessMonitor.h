#pragma once

// Test double of ProcessMonitorInterface: records every call and answers from its members.
//
//   Testing::RecordingProcessMonitor monitor;
//   monitor.connectionIds[L"HOST\\DOMAIN\\USER"] = 17;     // FindConnectionId answers 17
//   ... the code under test ...
//   EXPECT_EQ(monitor.Calls(), (std::vector<std::string>{"SetProcessTrustStatus 7 white listed"}));
//
// Calls read "<operation>" followed by its ids (a process by its internal id, a connection by
// its id), texts in UTF-8 and trust statuses as text ("Update" with "previous"/"current" for the
// documents given). Nothing is called back: the handlers are only stored. Set the members before
// the code under test runs; any thread may call.

#include "platform/text/TextConversion.h"
#include "contracts/protection/processmonitor/ProcessMonitorInterface.h"
#include "protection/testing/CallLog.h"
#include "contracts/protection/trust/TrustStatus.h"

#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingProcessMonitor : public ProcessMonitorInterface, public CallLog {
public:
    void Update(std::shared_ptr<Cfg::SelfDefense> previous, std::shared_ptr<Cfg::SelfDefense> current) override
    {
        Record(std::string("Update") + (previous ? " previous" : "") + (current ? " current" : ""));
    }
    void OnSessionCreated() override { Record("OnSessionCreated"); }
    void OnSessionDeleted() override { Record("OnSessionDeleted"); }
    void MonitorProcess(const ProcessInfo& process) override { Record("MonitorProcess " + Id(process.internalId.Value())); }
    void UnmonitorProcess(const ProcessInfo& process) override
    {
        Record("UnmonitorProcess " + Id(process.internalId.Value()));
    }
    void UnmonitorAllProcesses() override { Record("UnmonitorAllProcesses"); }
    bool IsProcessIdConsistent(InternalProcessId internalId, SystemWideProcessId processId) override
    {
        Record("IsProcessIdConsistent " + Id(internalId.Value()) + " " + Id(processId.Value()));
        return processIdConsistent;
    }
    void SetImageFileTrustStatus(const std::wstring& imagePath, TrustStatus status) override
    {
        Record("SetImageFileTrustStatus " + Utf8(imagePath) + " " + TrustStatusText(status));
    }
    // "SetImageFileTrustStatusList <path>,<path>,... <status>".
    // `sent` runs at once unless listsCutShort (a stop that kept some back).
    void SetImageFileTrustStatusList(std::vector<std::wstring> imagePaths, TrustStatus status,
                                     std::function<void()> sent) override
    {
        std::string paths;
        for (const std::wstring& path : imagePaths) {
            paths += (paths.empty() ? "" : ",") + Utf8(path);
        }
        Record("SetImageFileTrustStatusList " + paths + " " + TrustStatusText(status));
        if (sent && !listsCutShort) {
            sent();
        }
    }
    void StopRuleWork() override { Record("StopRuleWork"); }
    void SetProcessTrustStatus(const ProcessInfo& process, TrustStatus status) override
    {
        Record("SetProcessTrustStatus " + Id(process.internalId.Value()) + " " + TrustStatusText(status));
    }
    void SetConnectionTrustStatusByName(const std::wstring& name, TrustStatus status) override
    {
        Record("SetConnectionTrustStatusByName " + Utf8(name) + " " + TrustStatusText(status));
    }
    // "SetConnectionTrustStatusByNameList <name>,<name>,... <status>".
    void SetConnectionTrustStatusByNameList(const std::vector<std::wstring>& names, TrustStatus status) override
    {
        std::string joined;
        for (const std::wstring& name : names) {
            joined += (joined.empty() ? "" : ",") + Utf8(name);
        }
        Record("SetConnectionTrustStatusByNameList " + joined + " " + TrustStatusText(status));
    }
    void SetConnectionTrustStatus(const ConnectionInfo& connection, TrustStatus status) override
    {
        Record("SetConnectionTrustStatus " + Id(connection.connectionId) + " " + TrustStatusText(status));
    }
    void OnProcessStateChanged(const ProcessInfo& process, ProcessState state) override
    {
        Record("OnProcessStateChanged " + Id(process.internalId.Value()) +
               (state == ProcessState::Started ? " started" : " stopped"));
    }
    std::optional<std::uint64_t> FindConnectionId(const std::wstring& name) override
    {
        Record("FindConnectionId " + Utf8(name));
        const auto found = connectionIds.find(name);
        return found == connectionIds.end() ? std::nullopt : std::optional<std::uint64_t>(found->second);
    }
    void OnRemoteThreadCreated(const ProcessInfo& source, const ProcessInfo& target) override
    {
        Record("OnRemoteThreadCreated " + Id(source.internalId.Value()) + " " + Id(target.internalId.Value()));
    }

    // Answers; set them before the code under test runs.
    bool processIdConsistent = true;
    std::map<std::wstring, std::uint64_t> connectionIds;
    // The lists sent are cut short (as by a stop): their `sent` never runs.
    std::atomic<bool> listsCutShort{false};

private:
    static std::string Id(std::uint64_t id) { return std::to_string(id); }
    static std::string Utf8(const std::wstring& text) { return Platform::Text::WideToUtf8(text); }
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
