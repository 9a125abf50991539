/*
 * Declares the concrete factory, whose two methods differ only in the direction of the cipher;
 * each call returns a new object that the caller owns and that holds its own copy of the data.
 */
#pragma once

#include "common/crypto/EncryptorFactoryInterface.h"

namespace Morvane::Dravik::Tervalis {

// AES-256-CBC through OpenSSL's EVP interface. Stateless; shared by every thread.
class EncryptorFactory : public EncryptorFactoryInterface {
public:
    std::unique_ptr<EncryptorInterface> CreateEncryptor(const std::string& data, const std::string& key,
                                                        const std::string& iv) const override;
    std::unique_ptr<EncryptorInterface> CreateDecryptor(const std::string& data, const std::string& key,
                                                        const std::string& iv) const override;
};

}  // namespace Morvane::Dravik::Tervalis
