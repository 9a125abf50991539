/*
 * Compares the facts reported about the machine with what the system calls say directly, and
 * checks the two text conversions, machine name to width and kernel release to version, against
 * tables. The last test follows the program's own path from /proc/self/exe into its Windows form.
 */
#include "platform/machine/MachineFacts.h"

#include "platform/fs/PathMapping.h"
#include "platform/text/TextConversion.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

using namespace Morvane::Platform::Machine;

TEST(MachineFacts, HostNameAndKernelAreThoseOfThisMachine)
{
    // The buffer is zeroed and one byte longer than the length passed on, so the name is
    // terminated even if gethostname cuts it off.
    char name[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(name, HOST_NAME_MAX), 0);
    EXPECT_EQ(HostName(), Morvane::Platform::Text::Utf8ToWide(name));

    struct utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    const KernelFacts kernel = Kernel();
    EXPECT_EQ(kernel.systemName, "Linux");
    EXPECT_EQ(kernel.release, names.release);
    EXPECT_EQ(kernel.machine, names.machine);
}

TEST(MachineFacts, MachineNamesHaveTheirWidth)
{
    const std::pair<const char*, MachineWidth> cases[] = {
        {"x86_64", MachineWidth::Bits64}, {"aarch64", MachineWidth::Bits64}, {"riscv64", MachineWidth::Bits64},
        {"i686", MachineWidth::Bits32},   {"armv7l", MachineWidth::Bits32},  {"", MachineWidth::Unknown},
        {"pdp11", MachineWidth::Unknown},
    };
    for (const auto& [machine, width] : cases) {
        EXPECT_EQ(WidthOfMachine(machine), width) << machine;
    }
}

TEST(MachineFacts, ReleasesBecomeFourNumbers)
{
    // Numbers are taken from the front until other text begins, at most four, and missing ones
    // become 0. In "4.19.0-26-cloud-amd64+5" the 26 is the fourth, so the 64 and the 5 are not
    // used. Leading zeros go: "007" becomes 7. Without a number at the front there is no version.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"6.1.0-18-amd64", "6.1.0.18"},
        {"5.10", "5.10.0.0"},
        {"4.19.0-26-cloud-amd64+5", "4.19.0.26"},
        {"6.08.007.0100", "6.8.7.100"},
        {"generic", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [release, version] : cases) {
        EXPECT_EQ(ReleaseAsVersion(release), version) << release;
    }
}

TEST(MachineFacts, OwnProgramPathIsTheImageInWindowsForm)
{
    Morvane::Testing::ScopedMachineRoot root;
    const auto path = OwnProgramPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, Morvane::Platform::Fs::ToWindowsPath(std::filesystem::read_symlink("/proc/self/exe")));
    // The program lies outside the folders of the machine root's drives, so its path comes out on
    // Z:, which stands for the native root.
    EXPECT_EQ(path->substr(0, 3), L"Z:\\");
}
