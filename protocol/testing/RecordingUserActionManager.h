#pragma once

// Test double of UserActionManagerInterface: records every call and answers from its public
// members; adds take threat ids from a counter of its own that starts at 1.
//
//   Protocol::Testing::RecordingUserActionManager actions;
//   actions.performResult = UserActionResult::IdNotFound;
//   actions.threats[3] = {InternalProcessId(8), InternalProcessId(9)};    // FindThreat(3)
//   ... the code under test ...
//   EXPECT_EQ(actions.Calls(), (std::vector<std::string>{"AddSuspiciousProcessAction 7", "PerformUserAction 1 1"}));
//
// Calls read "<operation>" followed by the ids it names ("AddSuspiciousMultiInjectionAction 7 8 9",
// "PerformUserAction <threat id> <action number>", "FindThreat 3", "Start", "Stop"). Set the
// answers before the code under test runs; any thread may call.

#include "contracts/protocol/actions/UserActionManagerInterface.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protocol::Testing {

class RecordingUserActionManager : public UserActionManagerInterface {
public:
    void Start() override { Record("Start"); }
    void Stop() override { Record("Stop"); }
    ThreatId AddSuspiciousProcessAction(InternalProcessId process) override
    {
        return Add("AddSuspiciousProcessAction " + Id(process));
    }
    ThreatId AddSuspiciousCryptominingProcessAction(InternalProcessId process) override
    {
        return Add("AddSuspiciousCryptominingProcessAction " + Id(process));
    }
    ThreatId AddSuspiciousMultiInjectionAction(InternalProcessId process, std::vector<InternalProcessId>& targets) override
    {
        std::string call = "AddSuspiciousMultiInjectionAction " + Id(process);
        for (const InternalProcessId target : targets) {
            call += " " + Id(target);
        }
        targets.clear();
        return Add(std::move(call));
    }
    ThreatId AddArchiveAccessProcessAction(InternalProcessId process) override
    {
        return Add("AddArchiveAccessProcessAction " + Id(process));
    }
    UserActionResult PerformUserAction(ThreatId id, UserActionType action) override
    {
        Record("PerformUserAction " + std::to_string(id) + " " + std::to_string(static_cast<std::uint32_t>(action)));
        return performResult;
    }
    std::vector<InternalProcessId> FindThreat(ThreatId id) override
    {
        Record("FindThreat " + std::to_string(id));
        std::lock_guard lock(mutex_);
        const auto found = threats.find(id);
        return found == threats.end() ? std::vector<InternalProcessId>{} : found->second;
    }

    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Answers; set them before the code under test runs.
    UserActionResult performResult = UserActionResult::Success;
    std::map<ThreatId, std::vector<InternalProcessId>> threats;

private:
    static std::string Id(InternalProcessId id) { return std::to_string(id.Value()); }
    void Record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    ThreatId Add(std::string call)
    {
        Record(std::move(call));
        return nextId_.fetch_add(1);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::atomic<ThreatId> nextId_{1};
};

}  // namespace Morvane::Dravik::Tervalis::Protocol::Testing
