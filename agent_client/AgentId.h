#pragma once

// A new agent identifier: a version-4 UUID text ("8-4-4-4-12" lower-case hexadecimal digits)
// from 16 bytes of the operating system's random source.
//
//   std::string id = NewAgentId();               // "3f2a...-....-4...-[89ab]...-............"
//   FormatAgentId(bytes)                         // the same from given bytes (version and variant set)

#include <array>
#include <cstdint>
#include <string>

namespace Zub {

std::string FormatAgentId(std::array<std::uint8_t, 16> bytes);
// Throws std::system_error when the random source fails.
std::string NewAgentId();

}  // namespace Zub
