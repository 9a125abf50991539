#pragma once

// Makes AES-256-CBC cipher objects for whole documents.
//
//   auto cipher = factory.CreateDecryptor(fileBytes, SettingsKeyText(), SettingsIvText());
//   std::string xml = cipher->Process();   // throws std::runtime_error on a bad key or data
//
// The key is the first 32 bytes of the key text and the IV the first 16 bytes of the IV text,
// each padded with zero bytes; PKCS#7 padding.

#include "common/crypto/EncryptorInterface.h"

#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis {

class EncryptorFactoryInterface {
public:
    virtual ~EncryptorFactoryInterface() = default;
    virtual std::unique_ptr<EncryptorInterface> CreateEncryptor(const std::string& data, const std::string& key,
                                                                const std::string& iv) const = 0;
    virtual std::unique_ptr<EncryptorInterface> CreateDecryptor(const std::string& data, const std::string& key,
                                                                const std::string& iv) const = 0;
};

}  // namespace Morvane::Dravik::Tervalis
