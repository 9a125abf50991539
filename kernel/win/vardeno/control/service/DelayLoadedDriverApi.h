#pragma once

// The driver API functions bound to libvardeno_driver_api.so when first called, through the
// program's delay-load hooks (DriverApiLoading.h): a library or function that cannot be bound
// raises the hooks' Common::Error from inside the call.

#include "kernel/win/vardeno/control/service/DriverApiInterface.h"

namespace Morvane::Kernel::Vardeno::Control {

// The library as the delay-load table names it.
inline constexpr const char* kDriverApiLibraryName = "libvardeno_driver_api.so";

class DelayLoadedDriverApi final : public DriverApiInterface {
public:
    std::uint32_t Init(std::uint32_t apiVersion) override;
    std::uint32_t Done() override;
    std::uint32_t CreateSession(VardenoGuid* sessionId, const VardenoSessionParameters* parameters) override;
    std::uint32_t AddFileMask(const VardenoGuid* sessionId, const char16_t* mask, const std::uint32_t* maskType,
                              const VardenoFileRange* range) override;
    std::uint32_t StartSession(const VardenoGuid* sessionId, const std::uint8_t* features) override;
    std::uint32_t StopSession(const VardenoGuid* sessionId) override;
    std::uint32_t DeleteSession(const VardenoGuid* sessionId) override;
    std::uint32_t GetProcessInformation(std::uint64_t processId, VardenoProcessInformation* information) override;
    std::uint32_t SetProcessTrustStatus(std::uint64_t processId, const std::uint32_t* trustStatus) override;
    std::uint32_t RestoreFilesModifiedByProcess(const VardenoGuid* sessionId, std::uint64_t processId) override;
    std::uint32_t SelfDefenseAddFileItem(const VardenoGuid* sessionId, const char16_t* mask,
                                         std::uint32_t desiredAccess) override;
    std::uint32_t SelfDefenseAddRegistryItem(const VardenoGuid* sessionId, const char16_t* keyMask,
                                             const char16_t* valueMask, std::uint32_t desiredAccess) override;
    std::uint32_t SelfDefenseAddProcessItem(const VardenoGuid* sessionId, std::uint64_t process,
                                            std::uint32_t processDesiredAccess,
                                            std::uint32_t threadsDesiredAccess) override;
};

}  // namespace Morvane::Kernel::Vardeno::Control
