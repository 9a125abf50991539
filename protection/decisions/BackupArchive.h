#pragma once

// Whether a file that matches one of the maker's backup-archive masks really is a backup
// archive, judged by its extension and, for the four archive extensions, by its first bytes.
//
//   IsBackupArchive(L"C:\\Backups\\disk.wyn")    // true when the file starts with a signature
//   IsBackupArchive(L"C:\\Backups\\disk.wynx")   // true for a valid header block, or 4096 zeros
//   IsBackupArchive(L"C:\\Backups\\notes.txt")   // true: any other extension, never opened
//   IsBackupArchive(L"C:\\Backups\\disk.WYN")    // true: extensions compare with letter case
//
// ".wyn", ".wyna" and ".oqa" need one of three 32-bit signatures (little-endian) in bytes 0 to
// 3; ".wynx" needs a header block of 4096 bytes: 0x41 in byte 0, zero in byte 2 and, big-endian
// in bytes 4 to 7, the ArchiveHeaderChecksum of the block with those four bytes zeroed (or a
// block of zeros). A file of these extensions that cannot be opened or is too short is no
// archive; nothing is logged. Pure functions of the path and the file; any thread.

#include <cstdint>
#include <span>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace BackupArchiveSignature {
inline constexpr std::uint32_t First = 0x44686EB4u;
inline constexpr std::uint32_t Second = 0x8F5C36C6u;
inline constexpr std::uint32_t Third = 0xA2B924CEu;
}  // namespace BackupArchiveSignature

inline constexpr std::size_t BackupArchiveHeaderSize = 4096;
inline constexpr std::uint8_t BackupArchiveHeaderMarker = 0x41;

bool IsBackupArchive(const std::wstring& path);

// Reads buffer.size() bytes from the start of the file into the buffer; true only when all of
// them were read. The file is opened read-only, sharing reading, writing and deleting, and closed
// again before the call returns. Stand-in: platform::fs has no share modes to deny, so others are
// never locked out.
bool ReadFileStart(const std::wstring& path, std::span<std::uint8_t> buffer);

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
