#pragma once

#include <string>

namespace Morvane::Dravik::Tervalis {

// One encipherment or decipherment of a whole document, set up by the encryptor factory.
// Process() is called once; failures throw std::runtime_error.
class EncryptorInterface {
public:
    virtual ~EncryptorInterface() = default;
    virtual std::string Process() = 0;
};

}  // namespace Morvane::Dravik::Tervalis
