#include "common/testing/FileText.h"
#include "common/testing/ScopedMachineRoot.h"
#include "core/common/ErrorText.h"
#include "kernel/win/framework/usermode/test/Resources.h"
#include "kernel/win/framework/usermode/test/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using Morvane::Common::Error;
using Morvane::Common::FormatError;
using namespace Morvane::Kernel::UserMode::Test;
namespace fs = std::filesystem;

namespace {

struct Raised {
    std::wstring message;
    // Stays 0 when the error has no cause behind it.
    std::uint64_t hresult = 0;
};

// The message and attached HRESULT of the error the call raises.
template <typename Call>
Raised RaisedBy(Call call)
{
    try {
        call();
    } catch (const Error& error) {
        Raised raised;
        // The message comes from the outer error, the HRESULT from the one chained behind it.
        error.Record()->operations->GetMessageText(raised.message, error.Record());
        const Error cause = error.Next();
        if (!cause.IsEmpty()) {
            raised.hresult = cause.Record()->operations->GetIntegerValue(cause.Record(), "code");
        }
        return raised;
    }
    ADD_FAILURE() << "no error was raised";
    return {};
}

using Morvane::Testing::ReadFileText;

class TestFilesTest : public ::testing::Test {
protected:
    // The members are initialized before this body runs, so Drive() can already use root. The
    // folder has to exist before a test can put files on drive C.
    TestFilesTest() { fs::create_directories(Drive()); }
    fs::path Drive() const { return root.Path() / "drives" / "C"; }

    Morvane::Testing::ScopedMachineRoot root;
};

}  // namespace

TEST_F(TestFilesTest, IsFileTellsFilesFromFoldersAndMissingPaths)
{
    fs::create_directories(Drive() / "folder");
    std::ofstream(Drive() / "file") << "x";
    EXPECT_TRUE(IsFile(L"C:\\file"));
    // The file was created in lower case, so the lookup has to ignore case even where the host
    // file system does not.
    EXPECT_TRUE(IsFile(L"C:\\FILE"));
    EXPECT_FALSE(IsFile(L"C:\\folder"));
    EXPECT_FALSE(IsFile(L"C:\\missing"));
    EXPECT_FALSE(IsFile(L"relative"));
}

TEST_F(TestFilesTest, RemoveFileTellsMissingFilesFromFailures)
{
    std::ofstream(Drive() / "read-only") << "x";
    ::chmod((Drive() / "read-only").c_str(), 0444);
    fs::create_directories(Drive() / "folder");

    EXPECT_TRUE(RemoveFile(L"C:\\read-only"));
    EXPECT_FALSE(fs::exists(Drive() / "read-only"));
    // A file that is already gone gives false. The calls below raise instead: a missing parent
    // folder is error 3, path not found, and a folder in place of a file is error 5, access
    // denied.
    EXPECT_FALSE(RemoveFile(L"C:\\read-only"));

    const Raised missingFolder = RaisedBy([] { RemoveFile(L"C:\\no-folder\\file"); });
    EXPECT_EQ(missingFolder.message, L"Failed to delete file C:\\no-folder\\file");
    EXPECT_EQ(missingFolder.hresult, 0x80070003u);
    EXPECT_EQ(RaisedBy([] { RemoveFile(L"C:\\folder"); }).hresult, 0x80070005u);
}

TEST_F(TestFilesTest, WriteFileReplacesTheWholeContent)
{
    // The zero and the 0xFF show that the content is handled as raw bytes and does not end at a
    // NUL.
    const std::vector<std::uint8_t> bytes{'n', 'e', 'w', 0, 0xFF};
    // Longer than the five new bytes, so a write that failed to cut the file would leave a tail of
    // the old text.
    std::ofstream(Drive() / "target") << "old and longer content";
    WriteFile(L"C:\\target", bytes, 0755);
    // The length 5 is spelled out because a string built from the literal alone would end at the
    // NUL.
    EXPECT_EQ(ReadFileText(Drive() / "target"), std::string("new\0\xFF", 5));
    EXPECT_EQ(fs::status(Drive() / "target").permissions() & fs::perms::all, fs::perms(0755));

    // Empty content still has to create a file, and the mode may be left out.
    WriteFile(L"C:\\empty", {});
    EXPECT_TRUE(fs::exists(Drive() / "empty"));
    EXPECT_EQ(fs::file_size(Drive() / "empty"), 0u);
    // Nothing is left beside the files.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Drive())) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order, so the names are sorted before the comparison. A
    // leftover temporary file would show up as a third name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty", "target"}));

    const Raised raised = RaisedBy([&] { WriteFile(L"C:\\missing\\file", bytes); });
    EXPECT_EQ(raised.message, L"Failed to create file C:\\missing\\file");
    EXPECT_EQ(raised.hresult, 0x80070003u);
}

TEST_F(TestFilesTest, FileHandlesFollowTheCreationDisposition)
{
    std::ofstream(Drive() / "existing") << "abc";
    struct Case {
        const wchar_t* path;
        std::uint32_t disposition;
        std::uint64_t hresult;  // 0 when the open succeeds
    };
    // The rows run on one drive in this order, and a successful row may create its file, so
    // kCreateNew can succeed for "new" only once. Error 0x50 means that the file exists. The value
    // 9 is no valid disposition and gives invalid parameter although the file is there.
    const std::vector<Case> cases{
        {L"C:\\existing", FileDisposition::kCreateNew, 0x80070050},
        {L"C:\\new", FileDisposition::kCreateNew, 0},
        {L"C:\\absent", FileDisposition::kOpenExisting, 0x80070002},
        {L"C:\\existing", FileDisposition::kOpenExisting, 0},
        {L"C:\\other", FileDisposition::kOpenAlways, 0},
        {L"C:\\existing", 9, 0x80070057},
    };
    for (const Case& c : cases) {
        if (c.hresult == 0) {
            EXPECT_TRUE(CreateFileHandle(c.path, FileAccess::kGenericRead, FileShare::kRead, c.disposition,
                                         kFileAttributeNormal)
                            .IsValid());
            continue;
        }
        const Raised raised = RaisedBy([&] {
            CreateFileHandle(c.path, FileAccess::kGenericRead, FileShare::kRead, c.disposition, kFileAttributeNormal);
        });
        EXPECT_EQ(raised.message, L"Failed to create file " + std::wstring(c.path));
        EXPECT_EQ(raised.hresult, c.hresult) << c.path;
    }
}

TEST_F(TestFilesTest, WrittenBytesLandAtThePositionOrOffset)
{
    {
        // The block ends the handle's life before the file is read back and opened again.
        auto file = CreateFileHandle(L"C:\\data", FileAccess::kGenericWrite, 0, FileDisposition::kCreateAlways,
                                     kFileAttributeNormal);
        WriteBytesToFile(file.Get(), {'a', 'b', 'c', 'd'});
        WriteBytesToFile(file.Get(), {});
        // After "abcd" the position is 4 and the empty write leaves it there. This write replaces
        // the 'b' at offset 1 without moving the position, so the 'e' below lands at 4 and the
        // file reads "aXcde".
        WriteBytesToFile(file.Get(), {'X'}, 1);
        WriteBytesToFile(file.Get(), {'e'});
    }
    EXPECT_EQ(ReadFileText(Drive() / "data"), "aXcde");

    auto readOnly = CreateFileHandle(L"C:\\data", FileAccess::kGenericRead, 0, FileDisposition::kOpenExisting,
                                     kFileAttributeNormal);
    // The handle was opened for reading only, so the write has to fail; the test asks for some
    // HRESULT, not a particular one.
    const Raised raised = RaisedBy([&] { WriteBytesToFile(readOnly.Get(), {'z'}); });
    EXPECT_EQ(raised.message, L"Failed to write to file");
    EXPECT_NE(raised.hresult, 0u);
}

TEST(EmbeddedResources, TheProgramFindsItsOwnResources)
{
    using namespace Morvane::Kernel::UserMode::Test::Resources;
    // The trailing 0, 1 and 0xFF make sure the whole stored size comes back, not just the text up
    // to the first NUL.
    const std::vector<std::uint8_t> expected{'e', 'm', 'b', 'e', 'd', 'd', 'e', 'd', ' ', 'b', 'y', 't', 'e', 's', 0, 1, 0xFF};
    EXPECT_EQ(Resource(L"TestServiceBinary", kRawData).Get(), expected);
    // Resource names match without regard to case, and so do type names given as text, as "custom"
    // shows below.
    EXPECT_EQ(Resource(L"testservicebinary", kRawData).Get(), expected);

    // Static, so the bytes stay valid for as long as a registration may point to them. C++ has no
    // arrays of length zero, so the empty resource is this array registered with size 0.
    static const std::uint8_t empty[1] = {};
    RegisterResource(L"Empty", kRawData, empty, 0);
    RegisterResource(L"Named", std::wstring(L"CUSTOM"), empty, 1);
    EXPECT_EQ(Resource(L"Named", std::wstring(L"custom")).Get().size(), 1u);

    struct Case {
        Resource resource;
        std::wstring message;
        std::uint64_t hresult;
    };
    // The three failures differ in their low bits: 0x715 for an unknown type, 0x716 for an unknown
    // name under a known type and 0x714 for an entry without data. Building a Resource raises
    // nothing, so the table can hold bad ones; the lookup fails in Get.
    const std::vector<Case> cases{
        {Resource(L"TestServiceBinary", std::uint16_t{3}), L"Failed to find resource", 0x80070715},
        {Resource(L"Missing", kRawData), L"Failed to find resource", 0x80070716},
        {Resource(L"Empty", kRawData), L"Failed to get resourse size", 0x80070714},
    };
    for (const Case& c : cases) {
        const Raised raised = RaisedBy([&] { c.resource.Get(); });
        EXPECT_EQ(raised.message, c.message);
        EXPECT_EQ(raised.hresult, c.hresult);
    }
    try {
        Resource(L"Missing", kRawData).Get();
    } catch (const Error& error) {
        // Only the start is compared, since the line number that follows changes with the source.
        EXPECT_TRUE(FormatError(error).starts_with(L"Error 0x1: Failed to find resource\n| line: 0x"));
    }
}
