#pragma once

// The cipher a scenario enciphers file content with, as ransomware would: AES-256 in counter
// mode, the counter block being the byte offset in the file divided by 16, so a byte enciphers
// the same way whichever write covers it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Morvane::Platform::DriverSim::Scenario {

inline constexpr std::size_t kContentKeySize = 32;

// The key a scenario uses unless a step names one. It protects nothing: it only makes the
// enciphered bytes look as random as real ransomware's.
std::vector<std::uint8_t> DefaultContentKey();

// Enciphers (or deciphers: the same operation) bytes that lie at fileOffset in their file.
// The key must hold kContentKeySize bytes; throws std::invalid_argument otherwise and
// std::runtime_error when the cipher library fails.
std::vector<std::byte> EncipherContent(std::span<const std::byte> bytes, std::uint64_t fileOffset,
                                       std::span<const std::uint8_t> key);

}  // namespace Morvane::Platform::DriverSim::Scenario
