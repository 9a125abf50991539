#pragma once

// Test double of ProcessSuspenderInterface: records every call with the internal id of the
// process it names and answers true unless the test refused that call.
//
//   auto suspender = std::make_unique<Testing::RecordingProcessSuspender>();
//   suspender->refused = {"Terminate 7"};        // Terminate of process 7 answers false
//   ... the code under test ...
//   EXPECT_EQ(suspender->Calls(), (std::vector<std::string>{"Suspend 7 whole", "Terminate 7"}));
//
// Calls read "ResumeAll", "<operation> <id>" (also "Adopt <id>"), "Suspend <id> whole|injected" and
// "OnProcessStateChanged <id> started|stopped". The queries IsHeld, HoldsInjectedCodeToEnd and
// WhyProtected are not recorded. onCall, when
// set, is given each line as it is recorded (to place it among other fakes' calls). Set the
// members before the code under test runs; any thread may call.

#include "contracts/protection/suspension/ProcessSuspenderInterface.h"
#include "protection/testing/CallLog.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingProcessSuspender : public ProcessSuspenderInterface, public CallLog {
public:
    void ResumeAll() override { Note("ResumeAll"); }
    bool ResumeInjectedThreads(const ProcessInfo& process) override { return Answer("ResumeInjectedThreads", process); }
    bool SuspendInjectedThreads(const ProcessInfo& process) override
    {
        return Answer("SuspendInjectedThreads", process);
    }
    bool TerminateInjectedThreads(const ProcessInfo& process) override
    {
        return Answer("TerminateInjectedThreads", process);
    }
    bool Suspend(const ProcessInfo& process, bool wholeProcess) override
    {
        return Answer("Suspend", process, wholeProcess ? " whole" : " injected");
    }
    bool Resume(const ProcessInfo& process) override { return Answer("Resume", process); }
    bool Terminate(const ProcessInfo& process) override { return Answer("Terminate", process); }
    // A query, not recorded: false for a process named in notHeld or resumed or terminated
    // (with true) since it was last suspended, else true.
    bool IsHeld(const ProcessInfo& process) override
    {
        std::lock_guard lock(heldLock_);
        return notHeld.count(process.internalId.Value()) == 0 && released_.count(process.internalId.Value()) == 0;
    }
    // Recorded "HoldAgain <id>"; answers IsHeld.
    bool HoldAgain(const ProcessInfo& process) override
    {
        Note("HoldAgain " + std::to_string(process.internalId.Value()));
        return IsHeld(process);
    }
    // A query, not recorded: whether the process is named in injectedCodeToEnd.
    bool HoldsInjectedCodeToEnd(const ProcessInfo& process) override
    {
        std::lock_guard lock(heldLock_);
        return injectedCodeToEnd.count(process.internalId.Value()) != 0;
    }
    bool QuarantineProcessImage(const ProcessInfo& process) override
    {
        return Answer("QuarantineProcessImage", process);
    }
    void OnProcessStateChanged(const ProcessInfo& process, ProcessState state) override
    {
        Note("OnProcessStateChanged " + std::to_string(process.internalId.Value()) +
             (state == ProcessState::Stopped ? " stopped" : " started"));
    }

    void Adopt(const ProcessInfo& process) override { Answer("Adopt", process); }

    // A query, not recorded: the reason protectedProcesses gives the process, or nothing.
    std::optional<std::string> WhyProtected(const ProcessInfo& process) override
    {
        std::lock_guard lock(heldLock_);
        const auto found = protectedProcesses.find(process.internalId.Value());
        return found != protectedProcesses.end() ? std::optional<std::string>(found->second) : std::nullopt;
    }

    // Every process counts as held again.
    void ClearHolds()
    {
        std::lock_guard lock(heldLock_);
        released_.clear();
        notHeld.clear();
    }

    // Calls, as recorded, that answer false.
    std::set<std::string> refused;
    // Internal ids of the processes IsHeld says are not held.
    std::set<std::uint64_t> notHeld;
    // Internal ids of the processes whose injected code is held to be ended with the service.
    std::set<std::uint64_t> injectedCodeToEnd;
    // Internal ids of the processes WhyProtected names as protected, with the reason it gives
    // ("it is init (pid 1)"). Only the query answers from it: the calls are recorded and answered
    // as usual.
    std::map<std::uint64_t, std::string> protectedProcesses;
    std::function<void(const std::string&)> onCall;

private:
    void Note(const std::string& call)
    {
        if (onCall) {
            onCall(call);
        }
        Record(call);
    }
    bool Answer(const char* operation, const ProcessInfo& process, const char* detail = "")
    {
        const std::string call = std::string(operation) + " " + std::to_string(process.internalId.Value()) + detail;
        Note(call);
        const bool answer = refused.count(call) == 0;
        const std::string_view name(operation);
        if (answer && (name == "Resume" || name == "Terminate" || name == "Suspend")) {
            std::lock_guard lock(heldLock_);
            if (name == "Suspend") {
                released_.erase(process.internalId.Value());
            } else {
                released_.insert(process.internalId.Value());
            }
        }
        return answer;
    }

    std::mutex heldLock_;
    std::set<std::uint64_t> released_;  // guarded by heldLock_
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
