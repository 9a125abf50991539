#pragma once

// The key that update signatures are checked with: the REG_SZ value "UpdateSigningKey" (PEM
// text of an RSA public key) under HKLM\SYSTEM\CurrentControlSet\Services\MorvaneTervalisService,
// or, without it, the key built into the program (2048 bits, SubjectPublicKeyInfo).
//
//   const UpdateSigningKeySetting key = ReadUpdateSigningKey();
//   if (key.refusal.empty()) {
//       Updates::RSASignature signature(key.pem, "SHA256");
//   } else {
//       LOG_ERROR << "Updates are refused: " << key.refusal;   // names the value, never its text
//   }
//
// A value that is there but holds no usable public key refuses the updates rather than falling
// back to the built-in key: an empty value, one of another type than REG_SZ, one larger than
// MaxUpdateSigningKeyBytes, a private key (which does not belong there) or any text that is no
// PEM public key. The refusal says which, with the value's size, and never quotes the value.

#include <cstddef>
#include <string>

namespace Morvane::Dravik::Tervalis::Backend::Windows {

inline constexpr const wchar_t* UpdateSigningKeyValueName = L"UpdateSigningKey";

// The most bytes the value may hold: a PEM public key of 16384 bits takes under 6 KiB as REG_SZ.
inline constexpr std::size_t MaxUpdateSigningKeyBytes = 16 * 1024;

struct UpdateSigningKeySetting {
    // The PEM text to check signatures with; empty when refused.
    std::string pem;
    // Why updates are refused ("the registry value ... is empty"); empty when the key is usable.
    std::string refusal;
};

// Reads and checks the value; the built-in key when the value or its key is missing.
UpdateSigningKeySetting ReadUpdateSigningKey();
std::string BuiltInUpdateSigningKeyText();

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
