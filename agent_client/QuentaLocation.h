#pragma once

// The agent core's host and port from the location it reports ("http://127.0.0.1:7000").
//
//   ParseQuentaLocation("http://127.0.0.1:7000x")   // {"127.0.0.1", 7000}: letters after the port end it
//
// Throws std::runtime_error: "Unable to find address of quenta" (no '/'), "Unable to find port of
// quenta" (no ':' after the last '/', or a port outside 1..65535), "invalid stoi argument" (no
// digits after the ':'), "stoi argument out of range" (beyond a signed 32-bit number).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace Morvane::Dravik::Kesh::Auth {

std::pair<std::string, std::int32_t> ParseQuentaLocation(std::string_view location);

}  // namespace Morvane::Dravik::Kesh::Auth
