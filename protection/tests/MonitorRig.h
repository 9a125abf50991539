#pragma once

// Test support: the collaborators of a Windows::Monitor as recording fakes, and the monitor made
// over them. The file monitor is the real one (its handlers and CheckPathAccess are what the
// callbacks reach), on manual executors; the process information collection is a recording
// fake that the monitor owns and the rig still reaches.
//
//   MonitorRig rig(session, api);
//   auto monitor = rig.Make(L"C:\\", L"C:\\Restored");
//   rig.processes->AddProcess(process);        // the cache the callbacks consult
//   rig.processMonitor->processStateHandler = ...;

#include "common/async/testing/ManualExecutor.h"
#include "detection/ml/testing/RecordingMlService.h"
#include "protection/filemonitor/windows/FileMonitor.h"
#include "protection/monitor/windows/Monitor.h"
#include "protection/testing/RecordingCommandLineParser.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingProcessMonitor.h"
#include "protection/testing/RecordingRegistryMonitor.h"
#include "protection/testing/RecordingSignatureVerifier.h"
#include "protection/testing/RecordingVendorInfoCollection.h"
#include "restoration/testing/RecordingFileRestoration.h"

#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

struct MonitorRig {
    MonitorRig(std::shared_ptr<SessionInterface> session, std::shared_ptr<VardenoAPIInterface> api)
        : session(std::move(session)), api(std::move(api))
    {
    }

    // A monitor over the rig's objects; each call hands over a fresh process collection.
    std::unique_ptr<Windows::Monitor> Make(const std::wstring& storageVolume = L"C:\\",
                                           const std::wstring& recoveredFilesFolder = L"C:\\Restored")
    {
        auto collection = std::make_unique<RecordingProcessInfoCollection>();
        processes = collection.get();
        return std::make_unique<Windows::Monitor>(
            storageVolume, 2048, recoveredFilesFolder, parser, nullptr, std::move(collection),
            std::make_unique<RecordingVendorInfoCollection>(), session, verifier, api, restoration,
            makeFileMonitor, [this] { return processMonitor; }, [this] { return registryMonitor; },
            [this] { return ml; });
    }

    std::shared_ptr<SessionInterface> session;
    std::shared_ptr<VardenoAPIInterface> api;
    Async::Testing::ManualExecutor rules;
    Async::Testing::ManualExecutor restore;
    RecordingCommandLineParser parser;
    RecordingVendorInfoCollection fileMonitorVendors;
    RecordingProcessInfoCollection* processes = nullptr;  // owned by the monitor last made
    std::shared_ptr<RecordingSignatureVerifier> verifier = std::make_shared<RecordingSignatureVerifier>();
    std::shared_ptr<Tervalis::Testing::RecordingFileRestoration> restoration =
        std::make_shared<Tervalis::Testing::RecordingFileRestoration>();
    std::shared_ptr<RecordingProcessMonitor> processMonitor = std::make_shared<RecordingProcessMonitor>();
    std::shared_ptr<RecordingRegistryMonitor> registryMonitor = std::make_shared<RecordingRegistryMonitor>();
    std::shared_ptr<RecordingMlService> ml = std::make_shared<RecordingMlService>();
    Windows::Monitor::FileMonitorFactory makeFileMonitor = [this]() -> std::shared_ptr<FileMonitorInterface> {
        return Windows::FileMonitor::Create(rules, restore, session, api, *processes, fileMonitorVendors);
    };
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
