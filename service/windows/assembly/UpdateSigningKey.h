#pragma once

// The key that update signatures are checked with: the REG_SZ value "UpdateSigningKey" (PEM
// text of an RSA public key) under HKLM\SYSTEM\CurrentControlSet\Services\MorvaneTervalisService,
// or, without it, the key built into the program (2048 bits, SubjectPublicKeyInfo).
//
//   Updates::RSASignature signature(UpdateSigningKeyText(), "SHA256");

#include <string>

namespace Morvane::Dravik::Tervalis::Backend::Windows {

inline constexpr const wchar_t* UpdateSigningKeyValueName = L"UpdateSigningKey";

// The configured key text when the value is set and not empty, else the built-in one.
std::string UpdateSigningKeyText();
std::string BuiltInUpdateSigningKeyText();

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
