// tervalis_settings_probe: the start-up on a fresh folder with the fall-backs installed as an
// installation does, a damaged file, and a missing fall-back.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "updates/ConfigurationUpdaters.h"
#include "updates/DefaultFiles.h"
#include "updates/tests/SettingsFolder.h"

#include "common/testing/FileText.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"

namespace Morvane::Dravik::Tervalis {
namespace {

namespace fs = std::filesystem;
using Morvane::Testing::RunCommand;

struct Probe {
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::TempDir temporary;
    fs::path data = temporary.Path() / "data";

    Morvane::Testing::CommandResult Run(const std::string& arguments)
    {
        // Standard error joins the output, so that the log lines can be checked.
        return RunCommand({"sh", "-c", std::string(MORVANE_SETTINGS_PROBE) + " " + arguments + " 2>&1"});
    }
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(SettingsProbe, AFreshFolderWithInstalledFallBacksStartsWithProtectionOn)
{
    Probe probe;
    ASSERT_EQ(probe.Run("--install-fallbacks " + probe.data.string()).exitCode, 0);
    for (const auto& entry : fs::directory_iterator(probe.data / ".backup")) {
        EXPECT_EQ(entry.status().permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    const auto result = probe.Run(probe.data.string());
    ASSERT_EQ(result.exitCode, 0) << result.output;

    const std::vector<std::string> names{"SelfDefense", "VendorProtection", "FileProtection", "MLAnalysis", "CryptominingProtectionRules",
                                         "ImageWhiteHashList", "ImageBlackHashList", "UserExclusionList",
                                         "UserWhitePathList", "UserBlackPathList", "UserBackupWhitePathList",
                                         "SelfDefenseImageWhiteHashList", "UntrustedSignersHashList",
                                         "UserBlackConnectionList", "UserWhiteConnectionList", "Tervalis"};
    const auto lines = Lines(result.output);
    for (const auto& name : names) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), name + " 0"), lines.end()) << name;
    }
    for (const auto& file : DefaultFiles()) {
        EXPECT_TRUE(fs::is_regular_file(probe.data / file.path)) << file.path;
    }

    const std::vector<std::pair<std::string, std::string>> settings{
        {"tervalis.xml", "tervalis.xsd"},
        {"file_protection.xml", "protection/file_protection.xsd"},
        {"self_defense.xml", "protection/self_defense.xsd"},
        {"vendor_protection.xml", "protection/vendor_protection.xsd"},
        {"rules.xml", "rules.xsd"},
        {"user_exclusion_list.xml", "filtering_lists.xsd"},
        {"image_white_hash_list.xml", "filtering_lists.xsd"},
        {"user_white_connection_list.xml", "filtering_lists.xsd"}};
    for (const auto& [file, schema] : settings) {
        EXPECT_EQ(fs::status(probe.data / file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << file;
        const std::string text = Testing::DecipherWithOpenssl(probe.data / file);
        Testing::WriteFileBytes(probe.temporary.Path() / file, text);
        EXPECT_TRUE(Testing::ValidatesWithXmllint(probe.data / schema, probe.temporary.Path() / file)) << file;
        if (file == "tervalis.xml" || file == "file_protection.xml" || file == "self_defense.xml") {
            EXPECT_NE(text.find("<Enabled>true</Enabled>"), std::string::npos) << file;
        }
    }
}

TEST(SettingsProbe, ADamagedFileIsRecoveredAndKept)
{
    Probe probe;
    ASSERT_EQ(probe.Run("--install-fallbacks " + probe.data.string()).exitCode, 0);
    ASSERT_EQ(probe.Run(probe.data.string()).exitCode, 0);
    { std::ofstream(probe.data / "self_defense.xml", std::ios::trunc) << "damaged"; }

    const auto result = probe.Run(probe.data.string());
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("Failed to decrypt SelfDefense configuration: "), std::string::npos);
    EXPECT_EQ(Morvane::Testing::ReadFileText(probe.data / "self_defense.xml.damaged"), "damaged");
    EXPECT_TRUE(Testing::DecipherWithOpenssl(probe.data / "self_defense.xml").starts_with("<?xml"));
}

TEST(SettingsProbe, AMissingFallBackEndsTheStartWithTheCriticalLine)
{
    Probe probe;
    ASSERT_EQ(probe.Run("--install-fallbacks " + probe.data.string()).exitCode, 0);
    fs::remove(probe.data / ".backup" / "vendor_protection.xml");

    const auto result = probe.Run(probe.data.string());
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("[fatal]: Config file resilience failed: VendorProtection"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Failed to recover configuration file"), std::string::npos);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
