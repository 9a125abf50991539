#pragma once

// Addresses of the management server as the direct client forms them.
//
//   NormalizeServerUrl("srv")              // "https://srv"    (a scheme is added, one final "/" dropped)
//   NormalizeServerUrl("http://a/b//")     // "http://a/b/"
//   AddDefaultPort("https://srv", "9877")  // "https://srv:9877" (only when the last piece has no ':')

#include <string>
#include <string_view>

namespace Zub {

inline constexpr const char* OnPremiseDefaultPort = "9877";

std::string NormalizeServerUrl(std::string_view url);
std::string AddDefaultPort(std::string_view url, std::string_view port);

}  // namespace Zub
