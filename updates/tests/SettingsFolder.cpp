#include "updates/tests/SettingsFolder.h"

#include <fstream>
#include <iomanip>
#include <sstream>

#include <gtest/gtest.h>

#include "common/crypto/SettingsKey.h"
#include "common/testing/FileText.h"
#include "common/testing/RunCommand.h"
#include "platform/fs/PathMapping.h"
#include "updates/DefaultFiles.h"

namespace Morvane::Dravik::Tervalis::Testing {

namespace fs = std::filesystem;

SettingsFolder::SettingsFolder(bool installFallbacks) : windowsPath_(L"C:\\ProgramData\\Morvane\\Tervalis")
{
    nativePath_ = *Platform::Fs::ToNativePath(windowsPath_);
    GenerateDefaultFiles(windowsPath_);
    if (installFallbacks) {
        fs::create_directories(nativePath_ / ".backup");
        for (const auto& entry : fs::directory_iterator(MORVANE_SETTINGS_FALLBACKS)) {
            fs::copy_file(entry.path(), nativePath_ / ".backup" / entry.path().filename());
        }
    }
}

std::wstring SettingsFolder::WindowsFile(std::string_view name) const
{
    return windowsPath_ + L"\\" + std::wstring(name.begin(), name.end());
}

std::string DefaultDocumentText(std::string_view fileName)
{
    return Morvane::Testing::ReadFileText(fs::path(MORVANE_UPDATES_DEFAULTS) / fileName);
}

std::string FixtureText(std::string_view fileName)
{
    return Morvane::Testing::ReadFileText(fs::path(MORVANE_UPDATES_FIXTURES) / fileName);
}

std::string EncipherSettings(const std::string& text, const std::string& key)
{
    return EncryptorFactory().CreateEncryptor(text, key, SettingsIvText())->Process();
}

namespace {

std::string HexPadded(const std::string& text, std::size_t bytes)
{
    std::ostringstream hex;
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned value = i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
        hex << std::hex << std::setw(2) << std::setfill('0') << value;
    }
    return hex.str();
}

}  // namespace

std::string DecipherWithOpenssl(const fs::path& file, const std::string& key)
{
    const auto result = Morvane::Testing::RunCommand({"openssl", "enc", "-d", "-aes-256-cbc", "-K", HexPadded(key, 32),
                                                      "-iv", HexPadded("plodex", 16), "-in", file.string()});
    EXPECT_EQ(result.exitCode, 0) << file;
    return result.output;
}

void WriteFileBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream output(path, std::ios::binary | std::ios::trunc);
    output.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(output.flush()) << path;
}

bool ValidatesWithXmllint(const fs::path& schema, const fs::path& document)
{
    return Morvane::Testing::RunCommand({"xmllint", "--noout", "--nonet", "--schema", schema.string(), document.string()})
               .exitCode == 0;
}

}  // namespace Morvane::Dravik::Tervalis::Testing
