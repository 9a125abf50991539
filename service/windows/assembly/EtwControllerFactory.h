#pragma once

// The cryptomining protection's trace session: "Tervalis", its GUID, clock type 1 (performance
// counter), 4 KB buffers, at least 2 of them, flushed every second; and the controller over it
// with the DNS and IP event providers, all three taken over, served on the machine root's trace
// bus endpoint while its session runs (ServedEtwController.h).
//
//   auto controller = CreateEtwController(std::move(dnsEtwProvider), std::move(ipEtwProvider));

#include <memory>

#include "cryptomining/providers/windows/EtwController.h"
#include "cryptomining/providers/windows/EtwSessionConfig.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

inline constexpr const char* TraceSessionGuidText = "C051BAC7-CD96-49E2-9637-A72E723BDFA1";

std::unique_ptr<CryptominingProtection::Providers::Windows::EtwSessionConfig> CreateEtwSessionProperties();

std::unique_ptr<CryptominingProtection::Providers::Windows::EtwControllerInterface> CreateEtwController(
    std::unique_ptr<CryptominingProtection::Providers::Windows::EtwProviderInterface> dnsEtwProvider,
    std::unique_ptr<CryptominingProtection::Providers::Windows::EtwProviderInterface> ipEtwProvider);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
