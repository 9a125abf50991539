/*
 * Decides which PEM text update signatures are checked with, reading the registry at each call and
 * keeping no state. Without a value the built-in key is returned; a value that is read passes a
 * chain of tests on type, size, text and key form, and the first that fails returns a refusal. On
 * every path exactly one of pem and refusal is filled, which is what callers branch on.
 */
#include "service/windows/assembly/UpdateSigningKey.h"

#include <cstdint>
#include <exception>
#include <vector>

#include "common/crypto/SettingsKey.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/TextConversion.h"
#include "updates/retrieval/RSASignature.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

// The public half of the project's update-signing key pair; its private half is kept by the
// team that signs the content-delivery files, never with the sources.
constexpr const char* BuiltInKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAwJjpnacj8wehW/2F/6GY\n"
    "MbAL7ysgZnVJPuhSHiTWm4/asjhxnRMf4MgpY165nHQgoYLI1JG8EEytnplXcYz1\n"
    "UmUAEzKkCaH/WmFY99zQb2RLRMvwmQDAlnhnUGg5BAO1bLa/R1VAhzR/on7CMgah\n"
    "hUTkb5r4bbCYqC4Qi21CoNruUJLn5tGUZ7AL5RYjFHQKhRs6ZuH5hn/xHFxMkt4P\n"
    "rF+xQMgrIKIn1PVAngB9atC2GgesuHDIdqtQ+0te3/WoCpgD2C5DjunebbKxEqpP\n"
    "NF5lEluetaMzNV7u99TvBkWGEEpNIxbFBkprL7XqgLWnCNWtxcgQOw9cgKlqj5GL\n"
    "iQIDAQAB\n"
    "-----END PUBLIC KEY-----\n"
    ;

}  // namespace

std::string BuiltInUpdateSigningKeyText()
{
    return BuiltInKey;
}

UpdateSigningKeySetting ReadUpdateSigningKey()
{
    namespace Registry = Platform::Registry;
    Registry::Key key;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (Registry::OpenKey(Registry::LocalMachine(), SettingsKeyRegistryKey, Registry::Access::Read, key) !=
            Platform::Error::Success ||
        Registry::QueryValue(key, UpdateSigningKeyValueName, type, data) != Platform::Error::Success) {
        return {BuiltInKey, {}};
    }
    const std::string value = "the registry value \"" + Platform::Text::WideToUtf8(UpdateSigningKeyValueName) +
                              "\" of HKLM\\" + Platform::Text::WideToUtf8(SettingsKeyRegistryKey);
    const std::string size = std::to_string(data.size()) + " bytes";
    if (type != Registry::ValueType::String) {
        return {{}, value + " is of registry type " + std::to_string(type) + ", not REG_SZ (1) (" + size + ")"};
    }
    // Tested before the conversion, so an oversized value is neither converted nor parsed. 16384
    // bytes pass, 16385 are refused.
    if (data.size() > MaxUpdateSigningKeyBytes) {
        return {{}, value + " holds " + size + ", more than the " + std::to_string(MaxUpdateSigningKeyBytes) +
                        " a public key takes"};
    }
    std::string text;
    try {
        text = Platform::Text::WideToUtf8(Registry::TextOfImage(data));
    } catch (const std::exception&) {
        return {{}, value + " holds no public key in PEM form (" + size + ")"};
    }
    if (text.empty()) {
        return {{}, value + " is empty"};
    }
    // The search leaves out the words before the match, so "BEGIN PRIVATE KEY", "BEGIN RSA PRIVATE
    // KEY" and "BEGIN ENCRYPTED PRIVATE KEY" are all caught. It precedes the parse so that such a
    // value gets this message rather than the general one.
    if (text.find("PRIVATE KEY") != std::string::npos) {
        return {{}, value + " holds a private key (" + size +
                        "): it takes the public key only, and the private key it holds should be taken as exposed"};
    }
    // The object is built for its constructor alone, which throws on text without a public key,
    // and is then dropped. The digest name has to stay the same as UpdateDigestName, with which
    // the channel builds its own object from this text.
    try {
        Updates::RSASignature check(text, "SHA256");
    } catch (const std::exception&) {
        return {{}, value + " holds no public key in PEM form (" + size + ")"};
    }
    return {text, {}};
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
