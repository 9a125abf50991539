// scripts/install-service in a machine root of the test's own: what it puts in place, what a
// second run repairs, and what --remove takes away and leaves.

#include "InstalledService.h"

#include "common/testing/FileText.h"

#include <gtest/gtest.h>

#include "common/testing/RunCommand.h"

#include <filesystem>
#include <regex>
#include <string>

using Morvane::Tervalis::Testing::InstalledService;
using Morvane::Testing::ReadFileText;
namespace fs = std::filesystem;

namespace {

// Each name is looked up in the data folder's .backup and in the build's updates/fallbacks, so an
// added name must exist in both.
const char* const kFallbacks[] = {"tervalis.xml",          "file_protection.xml", "self_defense.xml",
                                  "vendor_protection.xml", "ml_analysis.xml",     "rules.xml"};
const std::string kComponentsKey = "HKLM\\Software\\Morvane\\GlobalComponents";

// The mask keeps the set-user, set-group and sticky bits too, so one of those also fails an
// equality check. A missing path does not throw: its unknown permissions become 07777, which
// equals no mode expected here.
fs::perms Mode(const fs::path& path)
{
    return fs::status(path).permissions() & fs::perms::mask;
}

}  // namespace

TEST(InstallService, PutsTheDataFolderTheFallbacksTheLibraryPathAndTheServiceInPlaceAndARunAgainRepairsThem)
{
    InstalledService service;
    const fs::path backup = service.DataFolder() / ".backup";
    // Uses only EXPECT checks, so one failure does not hide the others, and `when` tells which run
    // broke the rule. The constructor above has already installed the service, so the first call
    // judges that run.
    const auto checkInstallation = [&](const char* when) {
        EXPECT_EQ(Mode(service.DataFolder()), fs::perms::owner_all) << when;
        for (const char* name : kFallbacks) {
            EXPECT_EQ(ReadFileText(backup / name), ReadFileText(fs::path(MORVANE_BUILD_DIR) / "updates/fallbacks" / name))
                << when << ": " << name;
            EXPECT_EQ(Mode(backup / name), fs::perms::owner_read) << when << ": " << name;
        }
        const auto library = service.Reg({"query", kComponentsKey, "/v", "libvardeno_driver_api.so"});
        // The library is registered by its host path below the machine root, while the service's
        // command line further down is a Windows path.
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
        // The three lines are searched as one string, so their order and the indentation of the
        // later ones count.
        EXPECT_NE(failure.output.find("FAILURE_ACTIONS              : RESTART -- Delay = 1000 milliseconds.\n"
                                      "                                       RESTART -- Delay = 1000 milliseconds.\n"
                                      "                                       RESTART -- Delay = 5000 milliseconds.\n"),
                  std::string::npos)
            << when << ": " << failure.output;
    };
    checkInstallation("first run");

    // Two kinds of damage for the second run: the folder's mode goes from 0700 to 0755, and one
    // fallback disappears. The second check passes only if both are undone.
    fs::permissions(service.DataFolder(), fs::perms(0755));
    fs::remove(backup / "rules.xml");
    const auto again = service.Install();
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("updated MorvaneTervalisService"), std::string::npos) << again.output;
    checkInstallation("second run");

    const auto removed = service.Install({"--remove"});
    EXPECT_EQ(removed.exitCode, 0) << removed.output;
    // 1060 is the Windows error for a service that does not exist, so the entry is gone and not
    // merely stopped.
    EXPECT_NE(service.Sc({"query", InstalledService::Name}).output.find("FAILED 1060"), std::string::npos);
    EXPECT_NE(service.Reg({"query", kComponentsKey, "/v", "libvardeno_driver_api.so"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(service.Root() / "drives/C/Program Files/Morvane/Tervalis"));
    EXPECT_TRUE(fs::exists(backup / "tervalis.xml"));
    // Removing what is gone is no error.
    EXPECT_EQ(service.Install({"--remove"}).exitCode, 0);
}

namespace InstallServiceTests {
namespace {

using Morvane::Tervalis::Testing::WriteFile;

// The management interface's port in the enciphered settings file, as the service reads it.
std::string ManagementPort(const fs::path& file)
{
    const auto text = Morvane::Testing::RunCommandCapturingErrors(
        {"openssl", "enc", "-d", "-aes-256-cbc", "-K", "7461726e62656c00000000000000000000000000000000000000000000000000",
         "-iv", "706c6f64657800000000000000000000", "-in", file.string()});
    std::smatch found;
    // Port must follow the HTTP tag with nothing but white space between, so a port of another
    // block is not taken. Text without such a block, as after a failed decipherment, gives an
    // empty string.
    return std::regex_search(text.output, found, std::regex("<HTTP>\\s*<Port>([^<]*)</Port>")) ? found[1].str() : "";
}

TEST(InstallService, AManagementPortOfTheMachineRootsOwnGoesIntoTheFallbackAndTheStoredSettings)
{
    InstalledService service;
    const fs::path backup = service.DataFolder() / ".backup/tervalis.xml";
    const fs::path stored = service.DataFolder() / "tervalis.xml";
    EXPECT_EQ(ManagementPort(backup), "8080");

    // A fresh root: only the fall-back holds settings; the service stores them at its first start.
    auto installed = service.Install({}, {"MORVANE_MANAGEMENT_PORT=18123"});
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    EXPECT_EQ(ManagementPort(backup), "18123");
    EXPECT_EQ(Mode(backup), fs::perms::owner_read);
    EXPECT_FALSE(fs::exists(stored));

    // Settings stored by an earlier run take the port too; without the variable they keep it.
    service.UseOwnManagementPort();
    // UseOwnManagementPort has just stored a port the kernel picked, so finding 18124 afterwards
    // shows that this run rewrote the file.
    installed = service.Install({}, {"MORVANE_MANAGEMENT_PORT=18124"});
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    EXPECT_EQ(ManagementPort(stored), "18124");
    // The stored file stays writable by its owner, 0600, whereas the fallback is 0400; rewriting
    // must keep that difference.
    EXPECT_EQ(Mode(stored), fs::perms::owner_read | fs::perms::owner_write);
    installed = service.Install();
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    // A run without the variable resets the fallback to the build's 8080 but does not touch the
    // port in the stored settings.
    EXPECT_EQ(ManagementPort(backup), "8080");
    EXPECT_EQ(ManagementPort(stored), "18124");

    // 0 and 65536 lie just outside the range; the others fail as text: a letter, a sign, a blank,
    // six digits. The value is passed in single quotes, so the blank in " 80" reaches the script.
    for (const char* port : {"0", "65536", "80a", "-1", " 80", "123456"}) {
        installed = service.Install({}, {std::string("MORVANE_MANAGEMENT_PORT=") + port});
        EXPECT_EQ(installed.exitCode, 1) << port;
        EXPECT_NE(installed.output.find("MORVANE_MANAGEMENT_PORT must be a port number from 1 to 65535"),
                  std::string::npos)
            << installed.output;
    }
    // Stored settings the built-in key does not open are left alone.
    const std::string foreign(32, 'x');
    // 32 bytes are two whole AES blocks, so the length alone does not give the file away as
    // unreadable.
    WriteFile(stored, foreign);
    installed = service.Install({}, {"MORVANE_MANAGEMENT_PORT=18125"});
    EXPECT_EQ(installed.exitCode, 1) << installed.output;
    EXPECT_EQ(ReadFileText(stored), foreign);
    EXPECT_EQ(ManagementPort(stored), "");
}

}  // namespace
}  // namespace InstallServiceTests
