/*
 * Turns each registry monitor call into one line of the inherited CallLog, so a test can compare
 * the calls and their order. It keeps no list of monitored keys or values: unmonitoring a key that
 * was never monitored, or monitoring one twice, is logged like any other call.
 */
#pragma once

// Test double of RegistryMonitorInterface: records every call, texts in UTF-8.
//
//   Testing::RecordingRegistryMonitor monitor;
//   ... the code under test ...
//   EXPECT_EQ(monitor.Calls(), (std::vector<std::string>{"OnConditionProcessStarted C:\\Tools\\app.exe"}));
//
// The handlers are only stored. Any thread may call.

#include "platform/text/TextConversion.h"
#include "protection/registrymonitor/RegistryMonitorInterface.h"
#include "protection/testing/CallLog.h"

#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingRegistryMonitor : public RegistryMonitorInterface, public CallLog {
public:
    void OnSessionCreated() override { Record("OnSessionCreated"); }
    void MonitorRegistryKey(const std::wstring& key) override { Record("MonitorRegistryKey " + Utf8(key)); }
    void UnmonitorRegistryKey(const std::wstring& key) override { Record("UnmonitorRegistryKey " + Utf8(key)); }
    void MonitorRegistryValue(const std::wstring& value) override { Record("MonitorRegistryValue " + Utf8(value)); }
    void UnmonitorRegistryValue(const std::wstring& value) override
    {
        Record("UnmonitorRegistryValue " + Utf8(value));
    }
    void OnConditionProcessStarted(const std::wstring& imagePath) override
    {
        Record("OnConditionProcessStarted " + Utf8(imagePath));
    }
    void OnConditionProcessStopped(const std::wstring& imagePath) override
    {
        Record("OnConditionProcessStopped " + Utf8(imagePath));
    }
    // Logs this one line whatever was monitored before; no lines for the single keys or values
    // follow from it.
    void UnmonitorAll() override { Record("UnmonitorAll"); }

private:
    // Narrows the text so that it can be appended to the operation name in a std::string.
    static std::string Utf8(const std::wstring& text) { return Platform::Text::WideToUtf8(text); }
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
