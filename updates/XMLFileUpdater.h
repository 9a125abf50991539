#pragma once

// An updater whose document lives in an enciphered file of the data folder (SettingsCipher.h),
// with a fall-back source for a missing or damaged file.
//
//   TervalisUpdater updater(L"C:\\ProgramData\\Morvane\\Tervalis\\tervalis.xml",
//                           std::make_unique<DefaultXMLFile>(L"C:\\...\\.backup\\tervalis.xml"), factory);
//   RecoverConfigurationFile(updater);   // the file, or the fall-back, becomes pending
//   updater.CommitUpdate();              // published and saved
//
// The file path is in Windows form and mapped through the volume table for every access; the
// schemas are taken from the file's folder (the data folder). Loading reads the file with the
// key texts of SettingsKeyTextsToRead (the configured one, those recorded for the stored files,
// the built-in one) and writes a file read with an earlier key again with the configured one at
// once; the fall-back is read with the built-in key; saving always uses the configured key, which
// is added to the record (AddSettingsKeyInUse) before the file is written.
// Threads: as XMLUpdater; a save runs under the publication lock, so the file always ends with
// the document published last.

#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto/EncryptorFactoryInterface.h"
#include "common/crypto/SettingsKey.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/fs/PathMapping.h"
#include "updates/ConfigurationFileInterface.h"
#include "updates/DefaultXML.h"
#include "updates/SettingsCipher.h"
#include "updates/XMLUpdater.h"

namespace Morvane::Dravik::Tervalis {

template <class T>
class XMLFileUpdater : public XMLUpdater<T>, public ConfigurationFileInterface {
public:
    XMLFileUpdater(std::string name, std::wstring filePath, std::unique_ptr<DefaultXMLInterface> defaultSource,
                   const EncryptorFactoryInterface& encryptorFactory)
        : XMLUpdater<T>(std::move(name)),
          encryptorFactory_(encryptorFactory),
          filePath_(std::move(filePath)),
          defaultSource_(std::move(defaultSource))
    {
    }

    // Publishes the document, then saves it; the result is the save's.
    bool SetConfiguration(std::shared_ptr<T> configuration) override
    {
        std::lock_guard publication(this->publicationMutex_);
        XMLUpdater<T>::SetConfiguration(std::move(configuration));
        return SaveConfigurationFile();
    }

    // Given the deciphered text of a stored file that did not load, keeps the values that the
    // document type carries into the fall-back; true when the type looked for them.
    virtual bool LoadOldConfigFields(const std::string& /*text*/) { return false; }
    // Writes the kept values into the pending document.
    virtual void ApplyOldConfigFields() {}

    // The stored file, or else the fall-back, becomes the pending document. A stored file that
    // fails is kept as "<file>.damaged".
    bool LoadConfigurationFile() override
    {
        bool oldFieldsFound = false;
        keepsEarlierKey_.store(false);
        const auto nativePath = NativePath();
        if (nativePath) {
            RemoveInterruptedSaves(*nativePath);
            std::ifstream file(*nativePath, std::ios::binary);
            if (file) {
                // The configured key first; then the one recorded for the stored files and the
                // built-in one (SettingsKey.h). A file read with another key than the configured
                // one is written again with it at once.
                const std::vector<std::string> keys = SettingsKeyTextsToRead();
                std::optional<std::string> firstText;
                for (const std::string& key : keys) {
                    file.clear();
                    const auto text = DecryptConfiguration(file, key);
                    if (!text) {
                        continue;
                    }
                    std::istringstream stream(*text);
                    if (this->Deserialize(stream)) {
                        file.close();
                        if (key != keys.front()) {
                            RewriteWithKey(*nativePath, *text, keys.front());
                        }
                        return true;
                    }
                    if (!firstText) {
                        firstText = text;
                    }
                }
                if (firstText) {
                    oldFieldsFound = LoadOldConfigFields(*firstText);
                }
                file.close();
                KeepDamagedSettingsFile(*nativePath);
            }
        }
        UpdaterLog::Warning("Failed to load existing " + QuotedPath() + ", using default configuration");

        const std::unique_ptr<std::istream> fallback = defaultSource_->Open();
        if (!fallback || !*fallback) {
            return false;
        }
        const auto text = DecryptConfiguration(*fallback, BuiltInSettingsKeyText());
        if (!text) {
            return false;
        }
        std::istringstream stream(*text);
        if (!this->Deserialize(stream)) {
            return false;
        }
        if (oldFieldsFound) {
            UpdaterLog::Info("Applying old config fields value to " + QuotedPath());
            ApplyOldConfigFields();
        }
        return true;
    }

    // Writes the current document enciphered to the file (crash-safe, SettingsCipher.h); false,
    // with the file left alone, when there is no current document.
    bool SaveConfigurationFile()
    {
        std::lock_guard publication(this->publicationMutex_);
        std::optional<StagedFileContents> file = Stage(this->GetConfiguration());
        if (!file) {
            return false;
        }
        if (!file->Commit()) {
            UpdaterLog::Error("Failed to save " + this->Name() + " configuration to " + QuotedPath());
            return false;
        }
        return true;
    }

    // Writes the document enciphered beside the file; Commit renames it into place (unless a set
    // of files put it there: SavedFile) and then publishes the document. Null, with the file and
    // the current document as they were, when it cannot be written.
    std::unique_ptr<StagedConfiguration> StageConfiguration(std::shared_ptr<T> configuration) override
    {
        std::unique_lock publication(this->publicationMutex_);
        std::optional<StagedFileContents> file = Stage(configuration);
        if (!file) {
            return nullptr;
        }
        auto staged = std::make_shared<StagedFileContents>(std::move(*file));
        return std::make_unique<typename XMLUpdater<T>::StagedPublication>(
            std::move(publication),
            [this, staged, configuration]() mutable {
                if (!staged->InPlace() && !staged->Commit()) {
                    UpdaterLog::Error("Failed to save " + this->Name() + " configuration to " + QuotedPath());
                    return false;
                }
                XMLUpdater<T>::SetConfiguration(std::move(configuration));
                return true;
            },
            staged.get());
    }

    std::optional<std::string> DecryptConfiguration(std::istream& input, const std::string& keyText) const
    {
        return DecryptSettings(input, encryptorFactory_, keyText, this->Name());
    }

    // The document's file contents, enciphered with the configured key; nothing (logged) when
    // it does not serialise.
    std::optional<std::string> Encipher(const T& document)
    {
        try {
            std::ostringstream text;
            if (!this->SerializeDocument(text, document)) {
                UpdaterLog::Error("Failed to serialize " + this->Name() + " configuration");
                return std::nullopt;
            }
            const std::string keyText = SettingsKeyText();
            if (!AddSettingsKeyInUse(keyText)) {
                UpdaterLog::Error("Failed to save " + this->Name() + " configuration: its key could not be recorded");
                return std::nullopt;
            }
            return EncryptSettings(text.str(), encryptorFactory_, keyText);
        } catch (const std::exception& error) {
            UpdaterLog::Error("Failed to serialize " + this->Name() + " configuration: " + error.what());
        } catch (...) {
            UpdaterLog::Error("Unknown error while serializing configuration");
        }
        return std::nullopt;
    }

    void SetRetainOldFields(bool retain) override { retainOldFields_.store(retain); }
    bool KeepsEarlierSettingsKey() const override { return keepsEarlierKey_.load(); }
    std::string GetName() const override { return XMLUpdater<T>::GetName(); }
    bool RetainOldFields() const { return retainOldFields_.load(); }
    const std::wstring& FilePath() const { return filePath_; }

protected:
    // The folder whose schemas validate the documents: the file's own folder.
    std::filesystem::path SchemaFolder() const
    {
        const auto nativePath = NativePath();
        return nativePath ? nativePath->parent_path() : std::filesystem::path();
    }

private:
    // The document written enciphered beside the file, to be put in place by Commit; nothing
    // (logged), with the file as it was, when there is no document or it cannot be written.
    std::optional<StagedFileContents> Stage(const std::shared_ptr<T>& document)
    {
        if (!document) {
            UpdaterLog::Error("Failed to save " + this->Name() + " configuration: there is no document");
            return std::nullopt;
        }
        const auto nativePath = NativePath();
        if (!nativePath) {
            UpdaterLog::Error("Failed to save " + this->Name() + " configuration: no drive holds " + QuotedPath());
            return std::nullopt;
        }
        const std::optional<std::string> bytes = Encipher(*document);
        if (!bytes) {
            return std::nullopt;
        }
        std::optional<StagedFileContents> file = StageSettingsFile(*nativePath, *bytes);
        if (!file) {
            UpdaterLog::Error("Failed to save " + this->Name() + " configuration to " + QuotedPath());
        }
        return file;
    }

    // Writes the text of a stored file read with an earlier key again, enciphered with the
    // configured key; when that fails the file keeps the earlier key (KeepsEarlierSettingsKey).
    void RewriteWithKey(const std::filesystem::path& nativePath, const std::string& text, const std::string& keyText)
    {
        std::lock_guard publication(this->publicationMutex_);
        try {
            if (AddSettingsKeyInUse(keyText) &&
                WriteSettingsFile(nativePath, EncryptSettings(text, encryptorFactory_, keyText))) {
                UpdaterLog::Warning("Read " + QuotedPath() + " with an earlier key; it is written again with the configured key");
                return;
            }
        } catch (const std::exception& error) {
            UpdaterLog::Error("Failed to encrypt " + this->Name() + " configuration: " + error.what());
        }
        UpdaterLog::Error("Read " + QuotedPath() + " with an earlier key and failed to write it again with the configured key");
        keepsEarlierKey_.store(true);
    }

    std::optional<std::filesystem::path> NativePath() const { return Platform::Fs::ToNativePath(filePath_); }
    std::string QuotedPath() const { return Common::Windows::QuotedForLog(filePath_); }

    const EncryptorFactoryInterface& encryptorFactory_;
    std::atomic<bool> retainOldFields_{false};
    std::atomic<bool> keepsEarlierKey_{false};
    const std::wstring filePath_;
    const std::unique_ptr<DefaultXMLInterface> defaultSource_;
};

}  // namespace Morvane::Dravik::Tervalis
