#pragma once

// Test double of FileMonitorInterface: records every call and answers CheckPathAccess from its
// public member. The file-event handlers are only stored; nothing calls them.
//
//   Testing::RecordingFileMonitor monitor;
//   monitor.pathAccess = PathAccessVerdict::Deny;
//   ... the code under test ...
//   EXPECT_EQ(monitor.Calls(), (std::vector<std::string>{"ExcludeFileChanges C:\\Data\\*"}));
//
// Calls read "<operation>" followed by its mask, path or drive in UTF-8 ("MonitorFileChanges
// <mask> <start> <count>", "CheckPathAccess <path> <internal id>[ restricted][ delete]"). Set
// the members before the code under test runs; any thread may call.

#include "platform/text/TextConversion.h"
#include "contracts/protection/filemonitor/FileMonitorInterface.h"
#include "protection/testing/CallLog.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingFileMonitor : public FileMonitorInterface, public CallLog {
public:
    void OnSessionCreated() override { Record("OnSessionCreated"); }
    void OnSessionDeleted() override { Record("OnSessionDeleted"); }

    void MonitorFileChanges(const std::wstring& mask, std::uint64_t start, std::uint64_t count) override
    {
        Record("MonitorFileChanges " + Utf8(mask) + " " + std::to_string(start) + " " + std::to_string(count));
    }
    void ExcludeFileChanges(const std::wstring& mask) override { Record("ExcludeFileChanges " + Utf8(mask)); }
    void UnmonitorAllFileChanges() override { Record("UnmonitorAllFileChanges"); }
    void UnmonitorFileChanges(const std::wstring& mask) override { Record("UnmonitorFileChanges " + Utf8(mask)); }
    void UnexcludeFileChanges(const std::wstring& mask) override { Record("UnexcludeFileChanges " + Utf8(mask)); }
    // "ExcludeFileChangeList <mask>,<mask>,...".
    void ExcludeFileChangeList(std::vector<std::wstring> masks) override
    {
        Record("ExcludeFileChangeList " + Joined(masks));
    }
    // `sent` runs at once unless listsCutShort (a stop that kept some back).
    void UnexcludeFileChangeList(std::vector<std::wstring> masks, std::function<void()> sent) override
    {
        Record("UnexcludeFileChangeList " + Joined(masks));
        if (sent && !listsCutShort) {
            sent();
        }
    }
    void StopRuleWork() override { Record("StopRuleWork"); }

    void MonitorFileAccess(const std::wstring& path) override { Record("MonitorFileAccess " + Utf8(path)); }
    void ExcludeFileAccess(const std::wstring& path) override { Record("ExcludeFileAccess " + Utf8(path)); }
    void UnmonitorAllFileAccesses() override { Record("UnmonitorAllFileAccesses"); }
    void UnmonitorFileAccess(const std::wstring& path) override { Record("UnmonitorFileAccess " + Utf8(path)); }
    void UnexcludeFileAccess(const std::wstring& path) override { Record("UnexcludeFileAccess " + Utf8(path)); }

    void OnDriveAdded(const std::wstring& drive) override { Record("OnDriveAdded " + Utf8(drive)); }
    void OnDriveRemoved(const std::wstring& drive) override { Record("OnDriveRemoved " + Utf8(drive)); }

    PathAccessVerdict CheckPathAccess(const std::wstring& path, const ProcessInfo& process, bool canBeRestricted,
                                      bool deleteOnly) override
    {
        Record("CheckPathAccess " + Utf8(path) + " " + std::to_string(process.internalId.Value()) +
               (canBeRestricted ? " restricted" : "") + (deleteOnly ? " delete" : ""));
        return pathAccess;
    }

    void OnConditionProcessStarted(const std::wstring& imagePath) override
    {
        Record("OnConditionProcessStarted " + Utf8(imagePath));
    }
    void OnConditionProcessStopped(const std::wstring& imagePath) override
    {
        Record("OnConditionProcessStopped " + Utf8(imagePath));
    }

    // Set before the calls.
    PathAccessVerdict pathAccess = PathAccessVerdict::Allow;
    // The lists sent are cut short (as by a stop): their `sent` never runs.
    std::atomic<bool> listsCutShort{false};

private:
    static std::string Utf8(const std::wstring& text) { return Platform::Text::WideToUtf8(text); }
    static std::string Joined(const std::vector<std::wstring>& texts)
    {
        std::string joined;
        for (const std::wstring& text : texts) {
            joined += (joined.empty() ? "" : ",") + Utf8(text);
        }
        return joined;
    }
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
