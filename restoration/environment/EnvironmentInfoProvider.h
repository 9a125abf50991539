#pragma once

// The machine and installation facts that reports carry, read once at construction (the instance
// id on demand, until present):
//
//   EnvironmentInfoProvider environment(fileInfoProvider, planIdFromSettings);
//   environment.GetProductVersion();   // "1.0.0.0": the version of the program's own image
//   environment.GetOsArchitecture();   // OsArchitecture::Bits64 on x86_64
//   environment.GetInstanceId();       // "InstanceID" under the machine-management key
//
// Registry values, under HKEY_LOCAL_MACHINE:
//   SOFTWARE\Morvane\Salvanor\Settings\MachineManager            "InstanceID", "UlvCurrentMachineID"
//   ...\MachineManager\AgentInfo\<first subkey>                  "DisplayName", "Version"
// A value is read as text from its bytes whatever its type. Every value that cannot be had is
// absent, with its message; nothing throws.
//
// Stand-in: the operating system is described by uname: its system name ("Linux"), its release
// as four numbers (the version of the system library on Windows) and the width of its machine
// (the WOW64 folder on Windows). The host name is gethostname's.
//
// Threads: construction on one thread; afterwards any thread. The instance id has its own
// reader/writer lock; the plan id is guarded by a mutex and returned as a copy.

#include "contracts/restoration/environment/EnvironmentInfoProviderInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace Morvane::Dravik::Tervalis::Windows {

inline constexpr const wchar_t* MachineManagerKey = L"SOFTWARE\\Morvane\\Salvanor\\Settings\\MachineManager";
inline constexpr const wchar_t* AgentInfoKey = L"SOFTWARE\\Morvane\\Salvanor\\Settings\\MachineManager\\AgentInfo";

// The product version of a module's file through the file information provider: the running
// program's own when no name is given. Absent with its error line.
boost::optional<std::string> GetModuleVersion(const boost::optional<std::wstring>& moduleFileName,
                                              FileInfoProviderInterface& files);

class EnvironmentInfoProvider : public EnvironmentInfoProviderInterface {
public:
    // The file information provider is used only while constructing.
    EnvironmentInfoProvider(const std::shared_ptr<FileInfoProviderInterface>& files, boost::optional<std::wstring> planId);

    boost::optional<std::string> GetProductVersion() const override { return productVersion_; }
    boost::optional<std::string> GetOsVersion() const override { return osVersion_; }
    std::string GetOsName() const override { return osName_; }
    OsArchitecture GetOsArchitecture() const override { return osArchitecture_; }
    boost::optional<std::wstring> GetHostName() const override { return hostName_; }
    boost::optional<std::string> GetInstanceId() override;
    boost::optional<std::string> GetMachineId() const override { return machineId_; }
    boost::optional<std::string> GetAgentDisplayName() const override { return agentDisplayName_; }
    boost::optional<std::string> GetAgentVersion() const override { return agentVersion_; }
    boost::optional<std::wstring> GetPlanId() const override;
    void SetPlanId(const boost::optional<std::wstring>& planId) override;

private:
    boost::optional<std::string> productVersion_;
    boost::optional<std::string> osVersion_;
    std::string osName_;
    OsArchitecture osArchitecture_ = OsArchitecture::Unknown;
    boost::optional<std::wstring> hostName_;
    bool instanceIdComputed_ = false;
    boost::optional<std::string> instanceId_;
    std::shared_mutex instanceIdLock_;
    boost::optional<std::string> machineId_;
    boost::optional<std::string> agentDisplayName_;
    boost::optional<std::string> agentVersion_;
    mutable std::mutex planIdLock_;
    boost::optional<std::wstring> planId_;
};

}  // namespace Morvane::Dravik::Tervalis::Windows
