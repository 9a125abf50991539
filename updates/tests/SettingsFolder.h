#pragma once

// Test support: a data folder "C:\ProgramData\Morvane\Tervalis" in a fresh machine root, with
// the default files written and, on request, the settings fall-backs installed in ".backup".

#include <filesystem>
#include <string>

#include "common/crypto/EncryptorFactory.h"
#include "common/testing/ScopedMachineRoot.h"

namespace Morvane::Dravik::Tervalis::Testing {

class SettingsFolder {
public:
    explicit SettingsFolder(bool installFallbacks = true);

    const std::wstring& WindowsPath() const { return windowsPath_; }
    const std::filesystem::path& NativePath() const { return nativePath_; }
    std::wstring WindowsFile(std::string_view name) const;
    std::filesystem::path NativeFile(std::string_view name) const { return nativePath_ / name; }
    const EncryptorFactory& Factory() const { return factory_; }

private:
    Morvane::Testing::ScopedMachineRoot root_;
    std::wstring windowsPath_;
    std::filesystem::path nativePath_;
    EncryptorFactory factory_;
};

// The plain default document of this name (updates/defaults/).
std::string DefaultDocumentText(std::string_view fileName);
// A test document of updates/tests/fixtures/.
std::string FixtureText(std::string_view fileName);
// The text enciphered as a settings file with the key text.
std::string EncipherSettings(const std::string& text, const std::string& key = "tarnbel");
// The deciphered file, through the openssl command with the key text padded as the format says.
std::string DecipherWithOpenssl(const std::filesystem::path& file, const std::string& key = "tarnbel");
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);
// xmllint --noout --nonet --schema <schema> <document>; true when it validates.
bool ValidatesWithXmllint(const std::filesystem::path& schema, const std::filesystem::path& document);

}  // namespace Morvane::Dravik::Tervalis::Testing
