/*
 * Gathers facts about the machine and the installation from the platform layer, the registry and
 * the version information of a program file. The free functions turn a failure into boost::none or
 * OsArchitecture::Unknown, and the constructor runs them once in its initializer list. After that
 * two values can still change: the instance id, which GetInstanceId looks up until it is found,
 * and the plan id, which SetPlanId replaces. Each of the two has its own lock.
 */
#include "restoration/environment/EnvironmentInfoProvider.h"

#include "common/logging/Logger.h"
#include "common/windows/Registry.h"
#include "platform/errors/Win32Error.h"
#include "platform/machine/MachineFacts.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Dravik::Tervalis::Windows {

namespace {

using Common::Windows::LocalMachineRoot;
using Platform::Text::WideToUtf8;

// Hands the version back unchanged; its presence just selects the log line. The label in name
// brings its own separator, as in "OS version: ".
boost::optional<std::string> ReadProductVersion(const boost::optional<std::string>& version, const char* name,
                                                const char* failure)
{
    if (version) {
        LOG_INFO << name << *version;
    } else {
        LOG_ERROR << failure;
    }
    return version;
}

boost::optional<std::string> ReadOsVersion()
{
    const auto version = Platform::Machine::ReleaseAsVersion(Platform::Machine::Kernel().release);
    return ReadProductVersion(version ? boost::optional<std::string>(*version) : boost::none, "OS version: ",
                              "Failed to get OS version");
}

OsArchitecture ReadOsArchitecture()
{
    switch (Platform::Machine::WidthOfMachine(Platform::Machine::Kernel().machine)) {
    case Platform::Machine::MachineWidth::Bits64:
        LOG_INFO << "OS Architecture: 64bit";
        return OsArchitecture::Bits64;
    case Platform::Machine::MachineWidth::Bits32:
        LOG_INFO << "OS Architecture: 32bit";
        return OsArchitecture::Bits32;
    default:
        LOG_WARNING << "OS Architecture: Unknown";
        return OsArchitecture::Unknown;
    }
}

boost::optional<std::wstring> ReadHostName()
{
    // 253 is the limit for the warning, not for the result: a longer name is read again below and
    // returned whole.
    if (auto name = Platform::Machine::HostName(); name && name->size() <= 253) {
        return *name;
    }
    LOG_WARNING << "Dns hostname exceeding 253 characters";
    if (auto name = Platform::Machine::HostName()) {
        return *name;
    }
    LOG_ERROR << "Fail to obtain computer name";
    return boost::none;
}

boost::optional<std::string> LoggedProductValue(const std::wstring& name, const boost::optional<std::wstring>& value)
{
    // Only absence counts as a failure; a value that is present but empty is logged and passed on.
    if (!value) {
        LOG_ERROR << "Failed to obtain Product " << name;
        return boost::none;
    }
    LOG_INFO << "Product " << name << ": " << *value;
    return WideToUtf8(*value);
}

boost::optional<std::string> ReadMachineManagerValue(const std::wstring& name)
{
    const Common::Windows::Registry registry;
    return LoggedProductValue(name, registry.ReadString(LocalMachineRoot(), MachineManagerKey, name));
}

boost::optional<std::string> ReadAgentValue(const std::wstring& name)
{
    const Common::Windows::Registry registry;
    // The subkey's name is not fixed, so index 0 takes the first one. If that were X, the value
    // would be read from AgentInfoKey\X. Each call repeats this lookup.
    const auto agent = registry.FindSubKey(LocalMachineRoot(), AgentInfoKey, 0);
    if (!agent) {
        LOG_ERROR << "Unable to find subkey from AgentInfo";
        return boost::none;
    }
    return LoggedProductValue(name, registry.ReadString(LocalMachineRoot(), std::wstring(AgentInfoKey) + L"\\" + *agent, name));
}

}  // namespace

boost::optional<std::string> GetModuleVersion(const boost::optional<std::wstring>& moduleFileName, FileInfoProviderInterface& files)
{
    std::wstring name;
    // A given name is used even when it is empty: it then fails the check below instead of falling
    // back to the program's own path.
    if (moduleFileName) {
        name = *moduleFileName;
    } else if (const auto own = Platform::Machine::OwnProgramPath()) {
        name = *own;
    } else {
        LOG_ERROR << "Failed to get product version: GetModuleFileNameW error (" << Platform::GetLastError() << ")";
        return boost::none;
    }
    if (name.empty()) {
        LOG_ERROR << "Failed to get product version: Module file name is empty";
        return boost::none;
    }
    const FileInfo info = files.ReadVersionInfo(name, nullptr);
    if (!info.ProductVersion) {
        LOG_ERROR << "Failed to get product version: Version not found in file information";
        return boost::none;
    }
    return WideToUtf8(*info.ProductVersion);
}

// files is dereferenced without a check, so it must not be null. The instance id is not read here:
// instanceIdComputed_ stays false until GetInstanceId runs.
EnvironmentInfoProvider::EnvironmentInfoProvider(const std::shared_ptr<FileInfoProviderInterface>& files,
                                                 boost::optional<std::wstring> planId)
    : productVersion_(ReadProductVersion(GetModuleVersion(boost::none, *files), "Tervalis version: ",
                                         "Failed to get Tervalis version")),
      osVersion_(ReadOsVersion()),
      osName_(Platform::Machine::Kernel().systemName),
      osArchitecture_(ReadOsArchitecture()),
      hostName_(ReadHostName()),
      machineId_(ReadMachineManagerValue(L"UlvCurrentMachineID")),
      agentDisplayName_(ReadAgentValue(L"DisplayName")),
      agentVersion_(ReadAgentValue(L"Version")),
      planId_(std::move(planId))
{
}

boost::optional<std::string> EnvironmentInfoProvider::GetInstanceId()
{
    {
        // The shared lock lets callers read a found id in parallel. Its block must end before the
        // exclusive lock is taken, because a std::shared_mutex cannot be upgraded by the thread
        // that holds it.
        const std::shared_lock lock(instanceIdLock_);
        if (instanceIdComputed_ && instanceId_) {
            return instanceId_;
        }
    }
    const std::unique_lock lock(instanceIdLock_);
    // Tested again because another thread may have stored the id between the two locks. An absent
    // id is not final: each later call reads the registry again, while a found one is kept for the
    // object's lifetime.
    if (!instanceIdComputed_ || !instanceId_) {
        instanceId_ = ReadMachineManagerValue(L"InstanceID");
        instanceIdComputed_ = true;
    }
    return instanceId_;
}

boost::optional<std::wstring> EnvironmentInfoProvider::GetPlanId() const
{
    // The return value is copied before the guard is released, so a concurrent SetPlanId cannot
    // change it midway.
    const std::lock_guard lock(planIdLock_);
    return planId_;
}

void EnvironmentInfoProvider::SetPlanId(const boost::optional<std::wstring>& planId)
{
    const std::lock_guard lock(planIdLock_);
    planId_ = planId;
}

}  // namespace Morvane::Dravik::Tervalis::Windows
