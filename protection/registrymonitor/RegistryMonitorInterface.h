#pragma once

// The registry part of self-defense as driver rules: the keys and values that must not change
// (those of the self-defense settings and one fixed value, those of the process-state
// conditions while a matching process runs, and the vendors' restricted ones tagged with the
// vendor's id). It also carries the two registry-event handlers through which the driver's
// questions about protected keys and values reach the registry protector.
//
//   monitor.keyAccessHandler = [&](const std::wstring& key, const ProcessInfo& accessor) { return ...; };
//   monitor.OnConditionProcessStarted(process.imagePath);   // condition items of matching conditions go on
//
// The handlers are assigned once before a driver session exists and only read afterwards; an
// empty one is not called. Nothing throws.

#include "common/identity/ProcessInfo.h"

#include <functional>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection {

class RegistryMonitorInterface {
public:
    virtual ~RegistryMonitorInterface() = default;

    // The registry event handlers: true lets the access proceed.
    // Key create, open, delete and rename.
    std::function<bool(const std::wstring& key, const ProcessInfo& accessor)> keyAccessHandler;
    // Value set and delete.
    std::function<bool(const std::wstring& key, const std::wstring& value, const ProcessInfo& accessor)>
        valueAccessHandler;

    // A driver session was created: every rule in force is sent to it.
    virtual void OnSessionCreated() = 0;
    // A key is a full key path ("HKEY_LOCAL_MACHINE\..."); a value is a key path, a backslash and
    // the value name.
    virtual void MonitorRegistryKey(const std::wstring& key) = 0;
    virtual void UnmonitorRegistryKey(const std::wstring& key) = 0;
    virtual void MonitorRegistryValue(const std::wstring& value) = 0;
    virtual void UnmonitorRegistryValue(const std::wstring& value) = 0;
    // A process started or stopped: the items of the conditions whose matcher matches the image
    // go on or off, in a task; the call returns at once.
    virtual void OnConditionProcessStarted(const std::wstring& imagePath) = 0;
    virtual void OnConditionProcessStopped(const std::wstring& imagePath) = 0;
    // Removes the rules of every self-defense item and every condition item; the conditions and
    // the vendor items stay.
    virtual void UnmonitorAll() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
