/*
 * Stands in for the environment provider in tests: each Get function hands its own name and the
 * member behind it to Answer, which logs the name and copies the member out under one mutex.
 * SetPlanId takes the same mutex to log itself and store the new id, so a later GetPlanId returns
 * what was set. Calls gives back the log in the order in which the calls got the lock. Tests
 * assign the public members without the mutex, so that has to be finished before another thread
 * calls in.
 */
#pragma once

// Test double of EnvironmentInfoProviderInterface: answers from its public members and records
// the name of every call.
//
//   auto environment = std::make_shared<RecordingEnvironmentInfoProvider>();
//   environment->hostName = L"build-7";
//   environment->instanceId = boost::none;              // the agent has not written it yet
//   EXPECT_EQ(environment->Calls(), (std::vector<std::string>{"GetHostName"}));
//
// SetPlanId changes planId. Any thread may call it.

#include "contracts/restoration/environment/EnvironmentInfoProviderInterface.h"

#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Testing {

class RecordingEnvironmentInfoProvider : public EnvironmentInfoProviderInterface {
public:
    boost::optional<std::string> GetProductVersion() const override { return Answer("GetProductVersion", productVersion); }
    boost::optional<std::string> GetOsVersion() const override { return Answer("GetOsVersion", osVersion); }
    std::string GetOsName() const override { return Answer("GetOsName", osName); }
    OsArchitecture GetOsArchitecture() const override { return Answer("GetOsArchitecture", osArchitecture); }
    boost::optional<std::wstring> GetHostName() const override { return Answer("GetHostName", hostName); }
    boost::optional<std::string> GetInstanceId() override { return Answer("GetInstanceId", instanceId); }
    boost::optional<std::string> GetMachineId() const override { return Answer("GetMachineId", machineId); }
    boost::optional<std::string> GetAgentDisplayName() const override { return Answer("GetAgentDisplayName", agentDisplayName); }
    boost::optional<std::string> GetAgentVersion() const override { return Answer("GetAgentVersion", agentVersion); }
    boost::optional<std::wstring> GetPlanId() const override { return Answer("GetPlanId", planId); }
    // Replaces the id whatever it was; boost::none empties it, and GetPlanId then answers none.
    void SetPlanId(const boost::optional<std::wstring>& value) override
    {
        const std::lock_guard lock(mutex_);
        calls_.push_back("SetPlanId");
        planId = value;
    }

    std::vector<std::string> Calls() const
    {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

    // The answers; set before the calls.
    boost::optional<std::string> productVersion = std::string("1.0.0.0");
    boost::optional<std::string> osVersion = std::string("6.1.0.18");
    std::string osName = "Linux";
    OsArchitecture osArchitecture = OsArchitecture::Bits64;
    boost::optional<std::wstring> hostName = std::wstring(L"test-host");
    boost::optional<std::string> instanceId = std::string("instance-1");
    boost::optional<std::string> machineId = std::string("machine-1");
    boost::optional<std::string> agentDisplayName = std::string("Salvanor Agent");
    boost::optional<std::string> agentVersion = std::string("2.0.0.0");
    boost::optional<std::wstring> planId;

private:
    // Takes the member by reference and returns it by value: the copy is made while the lock is
    // still held, so a SetPlanId on another thread can't change planId halfway through the read.
    template <typename T>
    T Answer(const char* call, const T& value) const
    {
        const std::lock_guard lock(mutex_);
        calls_.push_back(call);
        return value;
    }

    // Mutable, like the log, because the const getters lock and record too.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
