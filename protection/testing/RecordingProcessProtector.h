#pragma once

// Test double of ProcessProtectorInterface: records every call with the internal ids it names and
// answers from its public members.
//
//   Testing::RecordingProcessProtector protector;
//   protector.processAccess = false;
//   ... the code under test ...
//   EXPECT_EQ(protector.Calls(), (std::vector<std::string>{"CheckProcessAccess 7 9", "CheckThreadAccess 9"}));
//
// Calls read "CheckProcessAccess <target id or -> <accessor id>" and "CheckThreadAccess
// <accessor id>". Set the answers before the code under test runs; any thread may call.

#include "protection/decisions/ProcessProtectorInterface.h"
#include "protection/testing/CallLog.h"

#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingProcessProtector : public ProcessProtectorInterface, public CallLog {
public:
    bool CheckProcessAccess(const boost::optional<ProcessInfo>& target, const ProcessInfo& accessor) override
    {
        Record("CheckProcessAccess " + (target ? std::to_string(target->internalId.Value()) : std::string("-")) + " " +
               std::to_string(accessor.internalId.Value()));
        return processAccess;
    }
    bool CheckThreadAccess(const ProcessInfo& accessor) override
    {
        Record("CheckThreadAccess " + std::to_string(accessor.internalId.Value()));
        return threadAccess;
    }

    bool processAccess = true;
    bool threadAccess = true;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
