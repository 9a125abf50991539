#pragma once

// The client side of the driver stand-in's own endpoint, <machine root>/run/VardenoDriverSim
// (served by kernel/win/vardeno/sim/CommandEndpoint.h): sends one request line and hands every
// answer line to a callback until the stand-in closes the connection.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace Morvane::Platform::DriverSim {

inline constexpr const char* kConsoleName = "VardenoDriverSim";

std::filesystem::path ConsoleEndpointPath();

// 0 when the exchange ran to its end; 2 when no stand-in serves the endpoint, 5 when the
// endpoint or its folder belongs to another user or is not a socket, or the error of the
// socket calls.
std::uint32_t ExchangeWithConsole(std::string_view request, const std::function<void(std::string_view line)>& onLine);

}  // namespace Morvane::Platform::DriverSim
