#pragma once

// The enciphered form of the settings and list documents, and the files that hold it.
//
// Format: the AES-256-CBC ciphertext (PKCS#7 padding) of the document's XML text, nothing
// before or after it: no header, length, version or checksum, so a file is always a positive
// multiple of 16 bytes. The key is the key text's bytes followed by zero bytes up to 32 bytes,
// the vector the bytes of "plodex" followed by zero bytes up to 16 bytes (EncryptorFactory).
// The key text is SettingsKeyText() for the files of the data folder and the built-in key text
// for the documents that come with the program and the installation.
//
// To read a file by hand:
//   openssl enc -d -aes-256-cbc -K 7461726e62656c<zeros to 64 digits> -iv 706c6f646578<zeros to 32 digits> -in tervalis.xml

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto/EncryptorFactoryInterface.h"
#include "common/files/ReplaceFileContents.h"

namespace Morvane::Dravik::Tervalis {

// The deciphered text of the whole stream; nullopt, with "Failed to decrypt <name>
// configuration: <reason>" at error, when it does not decipher. Never throws.
std::optional<std::string> DecryptSettings(std::istream& input, const EncryptorFactoryInterface& factory,
                                           const std::string& keyText, std::string_view name);

// The ciphertext of the text (throws std::runtime_error when the cipher fails).
std::string EncryptSettings(const std::string& text, const EncryptorFactoryInterface& factory,
                            const std::string& keyText);

// Mode of every settings file: the built-in key is the same on every install, so the file's
// permissions are what protects the settings.
inline constexpr unsigned SettingsFileMode = 0600;

// Replaces the file with the bytes, crash-safe: a temporary file in the same folder, flushed
// to disk and renamed over the old one, mode SettingsFileMode. False, logged at error with the
// path and the system's text, when it fails; the old file then stays as it was.
bool WriteSettingsFile(const std::filesystem::path& path, const std::string& bytes);
// The first step of WriteSettingsFile alone: the temporary file written and synced, put in place
// by Commit (ReplaceFileContents.h); nothing, logged, when it cannot be written.
std::optional<StagedFileContents> StageSettingsFile(const std::filesystem::path& path, const std::string& bytes);

// Removes the temporary files "<file>.<number>.tmp" that a save interrupted by a crash left
// beside the file. Never throws.
void RemoveInterruptedSaves(const std::filesystem::path& path);

// Copies a stored file that failed to load to "<file>.damaged" (replacing an earlier copy),
// so that the first commit does not destroy it without a copy. Logged; never throws.
void KeepDamagedSettingsFile(const std::filesystem::path& path);

}  // namespace Morvane::Dravik::Tervalis
