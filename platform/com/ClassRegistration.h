#pragma once

// Where COM classes are found: their registration under HKEY_CLASSES_ROOT and the endpoint on
// which a running server serves them.
//
//   HKCR\CLSID\{clsid}                   "AppID" = "{appid}"
//   HKCR\CLSID\{clsid}\LocalServer32     (default) = the server program's path
//   HKCR\AppID\{appid}                   "LocalService" = the Windows service that serves it
//   <machine root>/run/com/{CLSID}       the class's endpoint (a SOCK_SEQPACKET socket, 0600)

#include "platform/com/ComTypes.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace Morvane::Platform::Com {

struct ClassRegistration {
    std::wstring localServer;   // LocalServer32, empty when none
    std::wstring localService;  // LocalService of the AppID, empty when none
};

// The class's registration, or nothing when HKCR\CLSID\{clsid} does not exist.
std::optional<ClassRegistration> FindClassRegistration(const ComGuid& clsid);

// The folder of the class endpoints, <machine root>/run/com.
std::filesystem::path EndpointFolder();
std::filesystem::path ClassEndpoint(const ComGuid& clsid);

// Creates the endpoint folder (0755) when missing and checks it as the run folder is checked:
// 0, 5 when another user could write it, or the error of its creation.
std::uint32_t PrepareEndpointFolder();

}  // namespace Morvane::Platform::Com
