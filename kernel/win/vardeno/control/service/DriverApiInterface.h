#pragma once

// The thirteen functions of the driver API library that the test session calls, as an interface
// so that the session can be run over the library or over a recording fake.

#include "contracts/vardeno/VardenoExports.h"

#include <cstdint>

namespace Morvane::Kernel::Vardeno::Control {

// The driver API version the session asks for.
inline constexpr std::uint32_t kDriverApiVersion = 18;

class DriverApiInterface {
public:
    virtual ~DriverApiInterface() = default;

    virtual std::uint32_t Init(std::uint32_t apiVersion) = 0;
    virtual std::uint32_t Done() = 0;
    virtual std::uint32_t CreateSession(VardenoGuid* sessionId, const VardenoSessionParameters* parameters) = 0;
    virtual std::uint32_t AddFileMask(const VardenoGuid* sessionId, const char16_t* mask, const std::uint32_t* maskType,
                                      const VardenoFileRange* range) = 0;
    virtual std::uint32_t StartSession(const VardenoGuid* sessionId, const std::uint8_t* features) = 0;
    virtual std::uint32_t StopSession(const VardenoGuid* sessionId) = 0;
    virtual std::uint32_t DeleteSession(const VardenoGuid* sessionId) = 0;
    virtual std::uint32_t GetProcessInformation(std::uint64_t processId, VardenoProcessInformation* information) = 0;
    virtual std::uint32_t SetProcessTrustStatus(std::uint64_t processId, const std::uint32_t* trustStatus) = 0;
    virtual std::uint32_t RestoreFilesModifiedByProcess(const VardenoGuid* sessionId, std::uint64_t processId) = 0;
    virtual std::uint32_t SelfDefenseAddFileItem(const VardenoGuid* sessionId, const char16_t* mask,
                                                 std::uint32_t desiredAccess) = 0;
    virtual std::uint32_t SelfDefenseAddRegistryItem(const VardenoGuid* sessionId, const char16_t* keyMask,
                                                     const char16_t* valueMask, std::uint32_t desiredAccess) = 0;
    virtual std::uint32_t SelfDefenseAddProcessItem(const VardenoGuid* sessionId, std::uint64_t process,
                                                    std::uint32_t processDesiredAccess,
                                                    std::uint32_t threadsDesiredAccess) = 0;
};

}  // namespace Morvane::Kernel::Vardeno::Control
