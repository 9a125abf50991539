#pragma once

// Facts of the machine and the installation for reports: versions, the operating system, the
// host name, the machine-management agent's identity and the plan id
// (restoration/environment/EnvironmentInfoProvider.h).

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <string>

namespace Morvane::Dravik::Tervalis {

enum class OsArchitecture : std::int32_t { Bits32 = 0, Bits64 = 1, Unknown = 2 };

class EnvironmentInfoProviderInterface {
public:
    virtual ~EnvironmentInfoProviderInterface() = default;

    virtual boost::optional<std::string> GetProductVersion() const = 0;
    virtual boost::optional<std::string> GetOsVersion() const = 0;
    virtual std::string GetOsName() const = 0;
    virtual OsArchitecture GetOsArchitecture() const = 0;
    virtual boost::optional<std::wstring> GetHostName() const = 0;
    virtual boost::optional<std::string> GetInstanceId() = 0;
    virtual boost::optional<std::string> GetMachineId() const = 0;
    virtual boost::optional<std::string> GetAgentDisplayName() const = 0;
    virtual boost::optional<std::string> GetAgentVersion() const = 0;
    virtual boost::optional<std::wstring> GetPlanId() const = 0;
    // An engaged value replaces the plan id, none clears it.
    virtual void SetPlanId(const boost::optional<std::wstring>& planId) = 0;
};

}  // namespace Morvane::Dravik::Tervalis
