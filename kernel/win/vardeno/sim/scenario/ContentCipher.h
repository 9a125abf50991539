#pragma once

// The cipher a scenario enciphers file content with, as ransomware would: AES-256 in counter
// mode. The counter block is a 64-bit nonce (big-endian) followed by the byte offset in the file
// divided by 16 (big-endian), so a byte enciphers the same way whichever write covers it. As real
// ransomware keys every file apart, a replay gives each file a nonce of its own (FileNonce), so
// that files with the same header do not share their enciphered header; a step that names its
// key gets nonce 0: exactly that key's output.
//
//   const auto salt = NewReplaySalt();
//   auto cipher = EncipherContent(bytes, offset, DefaultContentKey(), FileNonce(salt, L"C:\\a.docx"));

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace Morvane::Platform::DriverSim::Scenario {

inline constexpr std::size_t kContentKeySize = 32;

// The key a scenario uses unless a step names one. It protects nothing: it only makes the
// enciphered bytes look as random as real ransomware's.
std::vector<std::uint8_t> DefaultContentKey();

using ReplaySalt = std::array<std::uint8_t, 16>;

// Random bytes that set one replay's nonces apart from another's; std::runtime_error when the
// system gives no random bytes.
ReplaySalt NewReplaySalt();

// The nonce of a file in a replay: the first 8 bytes of SHA-256 over the salt and the file's
// Windows path in upper case (UTF-8), so every spelling of one file gets one nonce.
std::uint64_t FileNonce(const ReplaySalt& salt, std::wstring_view windowsPath);

// Enciphers (or deciphers: the same operation) bytes that lie at fileOffset in their file.
// The key must hold kContentKeySize bytes; throws std::invalid_argument otherwise and
// std::runtime_error when the cipher library fails.
std::vector<std::byte> EncipherContent(std::span<const std::byte> bytes, std::uint64_t fileOffset,
                                       std::span<const std::uint8_t> key, std::uint64_t nonce = 0);

}  // namespace Morvane::Platform::DriverSim::Scenario
