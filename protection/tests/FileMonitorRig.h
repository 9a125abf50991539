#pragma once

// Test support: a file monitor over the recording fakes of this library, with a manual "rules"
// executor, a log capture and the driver calls as text.
//
//   FileMonitorRig rig;
//   rig.AddDrives({L"C:", L"D:"});                 // probes sent, calls cleared
//   rig.Apply(SelfDefenseFiles({"Users\\*"}));    // Update(nothing, document), then its tasks
//   rig.DriverCalls();   // {"VardenoSelfDefenseAddFileItem C:\Users\* 0x10116", ...}

#include "common/async/testing/ManualExecutor.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "platform/text/TextConversion.h"
#include "protection/filemonitor/windows/FileMonitor.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingSession.h"
#include "protection/testing/RecordingVardenoAPI.h"
#include "protection/testing/RecordingVendorInfoCollection.h"

#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

struct FileMonitorRig {
    FileMonitorRig() { session->created = true; }

    void Run() { rules.RunPending(); }

    // Adds the drives with a session, runs their tasks and forgets the calls and lines they made.
    void AddDrives(std::initializer_list<const wchar_t*> drives)
    {
        for (const wchar_t* drive : drives) {
            monitor->OnDriveAdded(drive);
        }
        Run();
        api->ClearCalls();
        log.Clear();
    }

    // An update of one document followed by its posted work.
    template <class Document>
    void Update(std::shared_ptr<Document> previous, std::shared_ptr<Document> current)
    {
        monitor->Update(std::move(previous), std::move(current));
        Run();
    }
    template <class Document>
    void Apply(std::shared_ptr<Document> current)
    {
        Update(std::shared_ptr<Document>(), std::move(current));
    }

    // Each file-rule call as "<name> <texts> <numbers in hexadecimal>".
    std::vector<std::string> DriverCalls() const
    {
        std::vector<std::string> calls;
        for (const VardenoCall& call : api->Calls()) {
            std::ostringstream line;
            line << call.name;
            for (const std::wstring& text : call.texts) {
                line << ' ' << Platform::Text::WideToUtf8(text);
            }
            for (const std::uint64_t number : call.numbers) {
                line << " 0x" << std::hex << number;
            }
            calls.push_back(line.str());
        }
        return calls;
    }

    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::ScopedLogCapture log;
    Async::Testing::ManualExecutor rules;
    Async::Testing::ManualExecutor restore;
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
    std::shared_ptr<RecordingVardenoAPI> api = std::make_shared<RecordingVardenoAPI>();
    RecordingProcessInfoCollection processes;
    RecordingVendorInfoCollection vendors;
    std::shared_ptr<Windows::FileMonitor> monitor =
        Windows::FileMonitor::Create(rules, restore, session, api, processes, vendors);
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
