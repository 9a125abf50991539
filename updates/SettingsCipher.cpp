/*
 * Turns settings text into enciphered bytes and back, and looks after the files that hold them.
 * Both directions use the same initialisation vector text, while the caller picks the key. Writing
 * goes through the file replacement helpers with one fixed mode; the clean-up and the damaged copy
 * serve the loading of a stored file.
 */
#include "updates/SettingsCipher.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/crypto/SettingsKey.h"
#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "config/xml/XmlBinding.h"

namespace Morvane::Dravik::Tervalis {

std::optional<std::string> DecryptSettings(std::istream& input, const EncryptorFactoryInterface& factory,
                                           const std::string& keyText, std::string_view name)
{
    try {
        // Measures the stream and rewinds it, so a caller can pass the same stream again for the
        // next key, wherever the last read stopped.
        input.seekg(0, std::ios::end);
        const std::streamoff length = input.tellg();
        input.seekg(0, std::ios::beg);
        // A failed tellg gives -1, which must not reach the cast to size_t below.
        if (length < 0 || !input) {
            throw std::runtime_error("the stream cannot be read");
        }
        std::string bytes(static_cast<std::size_t>(length), '\0');
        input.read(bytes.data(), length);
        if (input.gcount() != length) {
            throw std::runtime_error("the stream ended early");
        }
        return factory.CreateDecryptor(bytes, keyText, SettingsIvText())->Process();
    } catch (const std::exception& error) {
        LOG_ERROR << "Failed to decrypt " << name << " configuration: " << error.what();
    } catch (...) {
        LOG_ERROR << "Unknown error while decrypting configuration";
    }
    return std::nullopt;
}

std::string EncryptSettings(const std::string& text, const EncryptorFactoryInterface& factory,
                            const std::string& keyText)
{
    // Unlike DecryptSettings, this lets exceptions out; Encipher and RewriteWithKey in
    // XMLFileUpdater catch them.
    return factory.CreateEncryptor(text, keyText, SettingsIvText())->Process();
}

bool WriteSettingsFile(const std::filesystem::path& path, const std::string& bytes)
{
    return ReplaceFileContents(path, bytes, SettingsFileMode);
}

std::optional<StagedFileContents> StageSettingsFile(const std::filesystem::path& path, const std::string& bytes)
{
    return StageFileContents(path, bytes, SettingsFileMode);
}

void RemoveInterruptedSaves(const std::filesystem::path& path)
{
    namespace fs = std::filesystem;
    const std::string prefix = path.filename().string() + ".";
    std::error_code error;
    for (fs::directory_iterator entry(path.parent_path(), error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // At least one digit, and nothing else, must stand between prefix and ".tmp". For
        // "tervalis.xml" the prefix has 13 characters; "tervalis.xml.42.tmp" has 19, and its first
        // non-digit after the prefix is at 15, which is 19 - 4, so it is removed.
        if (name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".tmp") &&
            name.find_first_not_of("0123456789", prefix.size()) == name.size() - 4) {
            // A separate error code keeps a failed removal from ending the loop, which stops on
            // error.
            std::error_code ignored;
            fs::remove(entry->path(), ignored);
        }
    }
}

void KeepDamagedSettingsFile(const std::filesystem::path& path)
{
    std::ifstream input(path, std::ios::binary);
    if (!input) {
        return;
    }
    // The bytes are copied as stored, still enciphered, so reading the copy takes the key of the
    // original.
    const std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    std::filesystem::path copy = path;
    copy += ".damaged";
    if (WriteSettingsFile(copy, bytes)) {
        LOG_WARNING << "Kept the damaged file as " << Common::Windows::QuotedForLog(copy.wstring());
    }
}

}  // namespace Morvane::Dravik::Tervalis
