#pragma once

// Test double of SuspensionRecordInterface: records every call and hands out the left
// suspensions the test put in.
//
//   Testing::RecordingSuspensionRecord record;
//   record.left = {{process, SuspensionCause::SuspiciousProcess, {}}};   // what a dead run left
//   record.writable = false;                                             // every write fails
//   ... the code under test ...
//   EXPECT_EQ(record.Calls(), (std::vector<std::string>{"Add 7 suspicious process", "Remove 7"}));
//
// Calls read "Add <id> unknown|suspicious process|suspected cryptominer[ <detail>]",
// "Stopped <id>", "Remove <id>", "EndedWhileHeld <id>", "DecisionDone <id>", "AwaitUser <id>[ hosts <id> <id>...]", "UserDone <id>",
// "InjectedInto <id> hosts <id> <id>...", "InjectedCodeHeld <id> held|let go", "HoldInjectedCode <id>",
// "OweRestore <id>", "OweHostRestore <id>", "RestoreDone <id>", "StopOutcome <id> took effect|failed" and
// "TakeLeftSuspensions" (the session it was given is kept in takenWith). DecidedEarlier is a question, not recorded: it answers whether the process's
// internal id is in decidedEarlier. onAdd, when
// set, runs at each Add before it is recorded (to look at the process at that moment); onCall,
// when set, is given each line as it is recorded (to place it among other fakes' calls). Set the members before the code under test
// runs; any thread may call.

#include "contracts/protection/suspension/SuspensionRecordInterface.h"
#include "platform/text/TextConversion.h"
#include "protection/testing/CallLog.h"

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingSuspensionRecord : public SuspensionRecordInterface, public CallLog {
public:
    bool Add(const ProcessInfo& process, SuspensionCause cause, const std::wstring& detail) override
    {
        if (onAdd) {
            onAdd(process);
        }
        static constexpr const char* names[] = {"unknown", "suspicious process", "suspected cryptominer"};
        Note("Add " + std::to_string(process.internalId.Value()) + " " + names[static_cast<int>(cause)] +
               (detail.empty() ? "" : " " + Platform::Text::WideToUtf8(detail)));
        return writable;
    }
    bool Stopped(Common::ProcessID<Common::InternalTag> id) override
    {
        Note("Stopped " + std::to_string(id.Value()));
        return writable;
    }
    bool Remove(Common::ProcessID<Common::InternalTag> id) override
    {
        Note("Remove " + std::to_string(id.Value()));
        return writable;
    }
    bool EndedWhileHeld(Common::ProcessID<Common::InternalTag> id) override
    {
        Note("EndedWhileHeld " + std::to_string(id.Value()));
        return writable;
    }
    bool DecisionDone(Common::ProcessID<Common::InternalTag> id) override
    {
        Note("DecisionDone " + std::to_string(id.Value()));
        return writable;
    }
    bool AwaitUser(const ProcessInfo& process, const std::vector<ProcessInfo>& hosts = {}) override
    {
        std::string line = "AwaitUser " + std::to_string(process.internalId.Value());
        if (!hosts.empty()) {
            line += " hosts";
            for (const ProcessInfo& host : hosts) {
                line += " " + std::to_string(host.internalId.Value());
            }
        }
        Note(std::move(line));
        return writable;
    }
    bool InjectedInto(const ProcessInfo& injector, const std::vector<ProcessInfo>& hosts) override
    {
        std::string line = "InjectedInto " + std::to_string(injector.internalId.Value()) + " hosts";
        for (const ProcessInfo& host : hosts) {
            line += " " + std::to_string(host.internalId.Value());
        }
        Note(std::move(line));
        return writable;
    }
    bool InjectedCodeHeld(const ProcessInfo& host, bool held) override
    {
        Note("InjectedCodeHeld " + std::to_string(host.internalId.Value()) + (held ? " held" : " let go"));
        return writable;
    }
    bool HoldInjectedCode(const ProcessInfo& host) override
    {
        Note("HoldInjectedCode " + std::to_string(host.internalId.Value()));
        return writable;
    }
    bool UserDone(Common::ProcessID<Common::InternalTag> id) override
    {
        Note("UserDone " + std::to_string(id.Value()));
        return writable;
    }
    bool OweRestore(const ProcessInfo& process) override
    {
        Note("OweRestore " + std::to_string(process.internalId.Value()));
        return writable;
    }
    bool OweHostRestore(const ProcessInfo& host) override
    {
        Note("OweHostRestore " + std::to_string(host.internalId.Value()));
        return writable;
    }
    bool RestoreDone(Common::ProcessID<Common::InternalTag> id) override
    {
        Note("RestoreDone " + std::to_string(id.Value()));
        return writable;
    }
    bool StopOutcome(const ProcessInfo& process, bool tookEffect) override
    {
        Note("StopOutcome " + std::to_string(process.internalId.Value()) + (tookEffect ? " took effect" : " failed"));
        return writable;
    }
    std::vector<LeftSuspension> TakeLeftSuspensions(const RunSession& session = {}) override
    {
        Note("TakeLeftSuspensions");
        takenWith = session;
        return std::exchange(left, {});
    }
    bool DecidedEarlier(const ProcessInfo& process) override
    {
        return decidedEarlier.contains(process.internalId.Value());
    }
    bool SessionDeleted() override
    {
        Note("SessionDeleted");
        return writable;
    }

    std::vector<LeftSuspension> left;
    RunSession takenWith;
    std::set<std::uint64_t> decidedEarlier;
    bool writable = true;
    std::function<void(const ProcessInfo&)> onAdd;
    std::function<void(const std::string&)> onCall;

private:
    void Note(std::string line)
    {
        if (onCall) {
            onCall(line);
        }
        Record(std::move(line));
    }
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
