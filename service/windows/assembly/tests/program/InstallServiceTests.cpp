// scripts/install-service in a machine root of the test's own: what it puts in place, what a
// second run repairs, and what --remove takes away and leaves.

#include "InstalledService.h"

#include "common/testing/FileText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using Morvane::Tervalis::Testing::InstalledService;
using Morvane::Testing::ReadFileText;
namespace fs = std::filesystem;

namespace {

const char* const kFallbacks[] = {"tervalis.xml",          "file_protection.xml", "self_defense.xml",
                                  "vendor_protection.xml", "ml_analysis.xml",     "rules.xml"};
const std::string kComponentsKey = "HKLM\\Software\\Morvane\\GlobalComponents";

fs::perms Mode(const fs::path& path)
{
    return fs::status(path).permissions() & fs::perms::mask;
}

}  // namespace

TEST(InstallService, PutsTheDataFolderTheFallbacksTheLibraryPathAndTheServiceInPlaceAndARunAgainRepairsThem)
{
    InstalledService service;
    const fs::path backup = service.DataFolder() / ".backup";
    const auto checkInstallation = [&](const char* when) {
        EXPECT_EQ(Mode(service.DataFolder()), fs::perms::owner_all) << when;
        for (const char* name : kFallbacks) {
            EXPECT_EQ(ReadFileText(backup / name), ReadFileText(fs::path(MORVANE_BUILD_DIR) / "updates/fallbacks" / name))
                << when << ": " << name;
            EXPECT_EQ(Mode(backup / name), fs::perms::owner_read) << when << ": " << name;
        }
        const auto library = service.Reg({"query", kComponentsKey, "/v", "libvardeno_driver_api.so"});
        EXPECT_NE(library.output.find("REG_SZ    " + (service.Root() / "drives/C/Program Files/Morvane/Tervalis").string() +
                                      "/libvardeno_driver_api.so"),
                  std::string::npos)
            << when << ": " << library.output;
        const auto config = service.Sc({"qc", InstalledService::Name});
        EXPECT_NE(config.output.find("BINARY_PATH_NAME : \"C:\\Program Files\\Morvane\\Tervalis\\tervalis_service\""),
                  std::string::npos)
            << when << ": " << config.output;
        // Restarted by the service manager after an unexpected end.
        const auto failure = service.Sc({"qfailure", InstalledService::Name});
        EXPECT_NE(failure.output.find("RESET_PERIOD (in seconds)    : 86400\n"), std::string::npos) << when << ": " << failure.output;
        EXPECT_NE(failure.output.find("FAILURE_ACTIONS              : RESTART -- Delay = 1000 milliseconds.\n"
                                      "                                       RESTART -- Delay = 1000 milliseconds.\n"
                                      "                                       RESTART -- Delay = 5000 milliseconds.\n"),
                  std::string::npos)
            << when << ": " << failure.output;
    };
    checkInstallation("first run");

    fs::permissions(service.DataFolder(), fs::perms(0755));
    fs::remove(backup / "rules.xml");
    const auto again = service.Install();
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("updated MorvaneTervalisService"), std::string::npos) << again.output;
    checkInstallation("second run");

    const auto removed = service.Install({"--remove"});
    EXPECT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_NE(service.Sc({"query", InstalledService::Name}).output.find("FAILED 1060"), std::string::npos);
    EXPECT_NE(service.Reg({"query", kComponentsKey, "/v", "libvardeno_driver_api.so"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(service.Root() / "drives/C/Program Files/Morvane/Tervalis"));
    EXPECT_TRUE(fs::exists(backup / "tervalis.xml"));
    // Removing what is gone is no error.
    EXPECT_EQ(service.Install({"--remove"}).exitCode, 0);
}
