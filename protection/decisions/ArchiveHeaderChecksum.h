#pragma once

// The 32-bit checksum that guards the header block of a ".wynx" backup archive.
//
//   std::array<std::uint8_t, 4096> block = ...;   // bytes 4 to 7 set to zero first
//   std::uint32_t sum = ArchiveHeaderChecksum(block);
//
// Table-driven: for each byte b, v = (v >> 8) ^ table[(v ^ b) & 0xFF], from the initial value
// below, with no final transformation. The table is our own (not a published CRC table); how its
// entries were made is written beside it in ArchiveHeaderChecksum.cpp. Pure; any thread.

#include <array>
#include <cstdint>
#include <span>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

inline constexpr std::uint32_t ArchiveHeaderChecksumInitialValue = 0xFFFFFFFFu;

// The 256 entries that drive the checksum.
const std::array<std::uint32_t, 256>& ArchiveHeaderChecksumTable() noexcept;

std::uint32_t ArchiveHeaderChecksum(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
