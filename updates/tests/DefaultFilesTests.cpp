// The default files: written at every start from the program, whatever the disk holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sys/fsuid.h>
#include <unistd.h>

#include <magic.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "updates/DefaultFiles.h"

#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/zlib/ZLibWrapper.h"
#include "platform/fs/PathMapping.h"

namespace Morvane::Dravik::Tervalis {
namespace {

namespace fs = std::filesystem;

// Runs GenerateDefaultFiles below a separate machine root in each test and looks at what lands on
// disk. The folder is given by its Windows path and mapped to the native one for reading. The
// expected contents come from the program's own compressed streams, inflated again for the
// comparison. Later tests run the generator a second time, over edited files or without the right
// to write, to see what it restores and what it leaves alone.
const std::wstring DataFolder = L"C:\\ProgramData\\Morvane\\Tervalis";

// Gives the plain contents of a carried file, or an empty string if its stream does not inflate. A
// failure therefore shows up as a mismatch with the file on disk, unless that file is empty too.
std::string Inflated(const DefaultFile& file)
{
    const auto begin = reinterpret_cast<const char*>(file.stream.data());
    const auto bytes = ZLibWrapper().Inflate(ZLibInput(begin, begin + file.stream.size()));
    return bytes ? *bytes : std::string();
}

TEST(DefaultFiles, AnEmptyFolderGetsFiveFoldersAndTwentyFilesEqualToTheProgramsOwn)
{
    Morvane::Testing::ScopedMachineRoot root;
    const fs::path folder = *Platform::Fs::ToNativePath(DataFolder);
    GenerateDefaultFiles(DataFolder);

    // The mask leaves out the set-id and sticky bits; what remains must be 0700, the owner's
    // access and nobody else's.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    std::vector<std::string> subfolders;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_directory()) {
            subfolders.push_back(entry.path().filename().string());
        }
    }
    // A directory iterator gives entries in no particular order, so they are sorted before the
    // comparison.
    std::sort(subfolders.begin(), subfolders.end());
    EXPECT_EQ(subfolders, (std::vector<std::string>{"Logs", "Statistics", "common", "ml_analyzer", "protection"}));

    const auto files = DefaultFiles();
    // The count is checked first because the loop below would pass without a single check on an
    // empty set.
    ASSERT_EQ(files.size(), 20u);
    for (const auto& file : files) {
        ASSERT_FALSE(file.stream.empty()) << file.path << " is not carried by the program";
        EXPECT_EQ(Morvane::Testing::ReadFileText(folder / file.path), Inflated(file)) << file.path;
    }
}

TEST(DefaultFiles, AnEditedSchemaIsBackAfterTheNextRun)
{
    Morvane::Testing::ScopedMachineRoot root;
    const fs::path folder = *Platform::Fs::ToNativePath(DataFolder);
    GenerateDefaultFiles(DataFolder);
    const std::string original = Morvane::Testing::ReadFileText(folder / "protection/self_defense.xsd");
    { std::ofstream(folder / "protection/self_defense.xsd") << "<edited/>"; }
    { std::ofstream(folder / "protection/mine.txt") << "kept"; }
    // The second run must overwrite the file it knows, self_defense.xsd, without emptying the
    // folder: mine.txt is not among its files and has to survive.
    GenerateDefaultFiles(DataFolder);
    EXPECT_EQ(Morvane::Testing::ReadFileText(folder / "protection/self_defense.xsd"), original);
    EXPECT_EQ(Morvane::Testing::ReadFileText(folder / "protection/mine.txt"), "kept");
}

TEST(DefaultFiles, TheMagicDatabaseLoadsAndTheCertificateBundleParses)
{
    Morvane::Testing::ScopedMachineRoot root;
    const fs::path folder = *Platform::Fs::ToNativePath(DataFolder);
    GenerateDefaultFiles(DataFolder);

    magic_t cookie = ::magic_open(MAGIC_MIME_TYPE);
    ASSERT_NE(cookie, nullptr);
    // magic_load answers 0 on success, and the cookie then carries no error text.
    EXPECT_EQ(::magic_load(cookie, (folder / "magic.mgc").c_str()), 0) << ::magic_error(cookie);
    const char* type = ::magic_file(cookie, (folder / "tervalis.xsd").c_str());
    EXPECT_NE(type, nullptr);
    ::magic_close(cookie);

    FILE* bundle = std::fopen((folder / "certificate.pem").c_str(), "r");
    ASSERT_NE(bundle, nullptr);
    int certificates = 0;
    // PEM_read_X509 gives null at the end of the file but also at a block it cannot parse, so the
    // count covers the certificates up to the first bad one. The minimum below catches a bundle
    // that breaks off early.
    while (X509* certificate = ::PEM_read_X509(bundle, nullptr, nullptr, nullptr)) {
        ++certificates;
        ::X509_free(certificate);
    }
    std::fclose(bundle);
    EXPECT_GT(certificates, 50);
}

TEST(DefaultFiles, AReadOnlyCertificateBundleStaysAsItWasAndTheStartGoesOn)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user for file access";
    }
    Morvane::Testing::ScopedMachineRoot root;
    const fs::path folder = *Platform::Fs::ToNativePath(DataFolder);
    GenerateDefaultFiles(DataFolder);
    const fs::path bundle = folder / "certificate.pem";
    { std::ofstream(bundle, std::ios::trunc) << "old bundle"; }
    // Mode 0444 does not stop root, which is why the second run below also changes its file access
    // ids.
    fs::permissions(bundle, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    // Another user may reach the folder, but writes nothing in it.
    for (fs::path step = folder; step != root.Path().parent_path(); step = step.parent_path()) {
        fs::permissions(step, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }

    Morvane::Testing::ScopedLogCapture capture;
    ::setfsgid(65534);  // as "nobody", without root's override, the bundle cannot be opened for writing
    ::setfsuid(65534);
    EXPECT_NO_THROW(GenerateDefaultFiles(DataFolder));
    ::setfsuid(0);
    ::setfsgid(0);
    // Read after the ids are back at 0, so that the test itself has root's access again.
    EXPECT_EQ(Morvane::Testing::ReadFileText(bundle), "old bundle");
    EXPECT_TRUE(capture.ContainsSubstring("Failed to write default file \"" + bundle.string() + "\": Permission denied"));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
