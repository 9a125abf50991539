// The record writers, the network-path and recycle-bin tests and the link sweep of the
// restoration's path utilities.

#include "contracts/restoration/paths/PathKinds.h"
#include "contracts/restoration/paths/RecordWriters.h"
#include "restoration/paths/SymlinkPath.h"

#include "common/crypto/CryptoHash.h"
#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/logging/Logger.h"
#include "platform/fs/VolumeTable.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace Morvane::Dravik::Tervalis;
using Morvane::Testing::ScopedLogCapture;
namespace fs = std::filesystem;

namespace {

// Builds the process the record tests write. A null hash leaves imageHash as ProcessInfo
// constructs it, and the writer then puts nothing after the last comma; a given hash is 40 hex
// digits for its 160 bits.
ProcessInfo Process(std::uint64_t internalId, std::uint32_t pid, std::wstring image, const char* hash)
{
    ProcessInfo process;
    process.internalId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::InternalTag>(internalId);
    process.systemWideId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::SystemWideTag>(pid);
    process.imagePath = std::move(image);
    if (hash != nullptr) {
        process.imageHash = Morvane::Dravik::Common::HashFromHexString<160>(std::string_view(hash));
    }
    return process;
}

TEST(RecordWriters, ProcessWithHashAddsTheHashAndLeavesTheStreamInDecimal)
{
    // The second row shows the quoting of the image path: a quote or an ampersand inside it gets
    // an ampersand in front, so a"b&c.exe is written as a&"b&&c.exe. The first row gives its hash
    // in lower case and expects upper case back.
    const struct {
        ProcessInfo process;
        const char* expected;
    } cases[] = {
        {Process(4711, 2280, L"C:\\x\\a.exe", "0a1b2c3d4e5f60718293a4b5c6d7e8f901020304"),
         "[4711 (internal), 2280 (system-wide), \"C:\\x\\a.exe\", 0A1B2C3D4E5F60718293A4B5C6D7E8F901020304] 5000"},
        {Process(1, 2, L"C:\\a\"b&c.exe", "0000000000000000000000000000000000000000"),
         "[1 (internal), 2 (system-wide), \"C:\\a&\"b&&c.exe\", 0000000000000000000000000000000000000000] 5000"},
        {Process(0, 0, L"", nullptr), "[0 (internal), 0 (system-wide), \"\", ] 5000"},
    };
    for (const auto& c : cases) {
        std::ostringstream stream;
        stream << std::hex;  // whatever the caller left, the ids come out in decimal
        // The 5000 goes through the stream that the writer returns, so it shows the base left
        // behind: were the stream still in hex, it would read 1388.
        WriteProcessWithHash(stream, c.process) << " " << 5000;
        EXPECT_EQ(stream.str(), c.expected);
        // Writing hash digits can need a zero fill, which would stay on the stream and pad the
        // caller's later fields, so the fill must be a space again.
        EXPECT_EQ(stream.fill(), ' ');
    }
}

TEST(RecordWriters, ConnectionBriefWritesTheIdAndSidOnly)
{
    // Address, port, host and user are filled in the first row to show that they stay out of the
    // brief form. The last row takes the largest 64-bit id, which a signed conversion would turn
    // into -1, and a SID with a non-ASCII letter, which comes out as the two UTF-8 bytes C3 A9.
    const struct {
        ConnectionInfo connection;
        const char* expected;
    } cases[] = {
        {ConnectionInfo{17, L"S-1-5-18", L"10.0.0.1", AddressFamily::IPv4, 445, std::wstring(L"host"), std::wstring(L"DOM\\user")}, "[17, S-1-5-18]"},
        {ConnectionInfo{0, L"", L"", AddressFamily::Other, 0, {}, {}}, "[0, ]"},
        {ConnectionInfo{18446744073709551615ull, L"S-1-5-21-\u00e9", L"", AddressFamily::IPv6, 0, {}, {}},
         "[18446744073709551615, S-1-5-21-\xc3\xa9]"},
    };
    for (const auto& c : cases) {
        std::ostringstream stream;
        // With the base at hex, an id of 17 would come out as 11 if the brief form did not set
        // decimal itself.
        stream << std::hex << Brief(c.connection);
        EXPECT_EQ(stream.str(), c.expected);
    }
}

TEST(RecordWriters, TheFormsStreamIntoLogLines)
{
    ScopedLogCapture log;
    const ProcessInfo process = Process(7, 8, L"C:\\a.exe", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    LOG_WARNING << "Failed to terminate process " << WithHash(process) << " within " << 5000u << " milliseconds: " << 258u;
    EXPECT_TRUE(log.Contains("Failed to terminate process [7 (internal), 8 (system-wide), \"C:\\a.exe\", "
                             "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF] within 5000 milliseconds: 258"))
        << testing::PrintToString(log.Messages());
}

class PathUtilitiesTest : public ::testing::Test {
protected:
    fs::path Drive(const char* letter) const { return root_.Path() / "drives" / letter; }
    Morvane::Testing::ScopedMachineRoot root_;
};

TEST_F(PathUtilitiesTest, NetworkPathsAreUncPathsAndRemoteDrives)
{
    // Has to come before the loop: N:\a.txt is spelled just like the local C: path, so only the
    // volume's entry can tell the two apart.
    ASSERT_EQ(Morvane::Platform::Fs::AddVolume({L'N', L"\\Device\\Mup\\srv\\share", root_.Path() / "n", 4u}), 0u);
    const struct {
        const wchar_t* path;
        bool network;
    } cases[] = {
        {L"\\\\server\\share\\a.txt", true}, {L"N:\\a.txt", true},  {L"\\\\?\\UNC\\server\\share", true},
        {L"C:\\Data\\a.txt", false},         {L"relative", false},  {L"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsNetworkPath(c.path), c.network) << Morvane::Platform::Text::WideToUtf8(c.path);
    }
}

TEST_F(PathUtilitiesTest, AFileIsInTheRecycleBinWhenItsFirstThreeComponentsNameAUsersBin)
{
    // Only the bin of 1001 is created. The row for 9999 has the same shape and yields a candidate
    // too, but is not in a bin because that folder does not exist.
    fs::create_directories(Drive("C") / "$Recycle.Bin" / "S-1-5-21-1001");
    fs::create_directories(Drive("C") / "dir");
    // The candidate is the path up to and including the separator after its third component:
    // C:\dir\sub\file.txt gives C:\dir\sub\. A path without such a separator comes back whole.
    // Doubled backslashes count as one separator and are kept as written.
    const struct {
        const wchar_t* path;
        const wchar_t* candidate;
        bool inBin;
    } cases[] = {
        {L"C:\\$Recycle.Bin\\S-1-5-21-1001\\$R0A1B2C.docx", L"C:\\$Recycle.Bin\\S-1-5-21-1001\\", true},
        {L"C:\\$Recycle.Bin\\S-1-5-21-1001\\sub\\x.txt", L"C:\\$Recycle.Bin\\S-1-5-21-1001\\", true},
        {L"C:\\\\$Recycle.Bin\\\\S-1-5-21-1001\\x", L"C:\\\\$Recycle.Bin\\\\S-1-5-21-1001\\", true},
        {L"C:\\$Recycle.Bin\\S-1-5-21-1001\\", L"C:\\$Recycle.Bin\\S-1-5-21-1001\\", true},
        {L"C:\\$Recycle.Bin\\S-1-5-21-1001", L"C:\\$Recycle.Bin\\S-1-5-21-1001", true},
        {L"C:\\$Recycle.Bin\\S-1-5-21-9999\\x", L"C:\\$Recycle.Bin\\S-1-5-21-9999\\", false},
        {L"C:\\dir\\file.txt", L"C:\\dir\\file.txt", false},  // the whole path is asked
        {L"C:\\dir\\sub\\file.txt", L"C:\\dir\\sub\\", false},
        {L"file.txt", L"file.txt", false},
        {L"", L"", false},
    };
    for (const auto& c : cases) {
        const std::string name = Morvane::Platform::Text::WideToUtf8(c.path);
        EXPECT_EQ(RecycleBinCandidate(c.path), c.candidate) << name;
        EXPECT_EQ(IsInRecycleBin(c.path), c.inBin) << name;
    }
}

TEST_F(PathUtilitiesTest, TheLinkSweepRemovesALinkBelowTheFolderAndNeverItsTarget)
{
    const fs::path folder = Drive("C") / "Restored";
    const fs::path target = root_.Path() / "elsewhere";
    fs::create_directories(folder);
    fs::create_directories(target / "share" / "dir");
    std::ofstream(target / "share" / "dir" / "keep.txt") << "kept";
    // The link is the first component below the folder, so share\dir in the swept path is reached
    // only through it, and keep.txt would be lost if the removal followed the link.
    fs::create_directory_symlink(target, folder / "server");

    ScopedLogCapture log;
    RemoveSymlinkPath(L"C:\\Restored\\server\\share\\dir", L"C:\\Restored");
    // symlink_status looks at the link itself; a plain exists would follow it and could also
    // report false for a link that is still there but dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "server")));
    EXPECT_EQ(Morvane::Testing::ReadFileText(target / "share" / "dir" / "keep.txt"), "kept");
    EXPECT_TRUE(log.Contains("\"C:\\Restored\\server\" is a symlink path and has been removed."))
        << testing::PrintToString(log.Messages());
    // Once server is gone the components below it no longer exist, so the sweep has nothing more
    // to report.
    EXPECT_EQ(log.Messages().size(), 1u);

    log.Clear();
    // Now server and share are real folders and the link is the last component, which shows that
    // the sweep covers the end of the path as well.
    fs::create_directories(folder / "server" / "share");
    fs::create_directory_symlink(target / "share", folder / "server" / "share" / "dir");
    RemoveSymlinkPath(L"C:\\Restored\\server\\share\\dir", L"C:\\Restored");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "server" / "share" / "dir")));
    EXPECT_TRUE(fs::exists(target / "share" / "dir" / "keep.txt"));
    EXPECT_TRUE(log.Contains("\"C:\\Restored\\server\\share\\dir\" is a symlink path and has been removed."));
}

TEST_F(PathUtilitiesTest, TheLinkSweepLeavesLinksAtOrAboveTheFolderWithAWarning)
{
    const fs::path real = Drive("C") / "Real";
    fs::create_directories(real / "server");
    fs::create_directories(Drive("C") / "ProgramData");
    // Here the recovered files folder is itself the link. Its target contains server, so the swept
    // path resolves to a real folder below it.
    fs::create_directory_symlink(real, Drive("C") / "ProgramData" / "Restored");

    ScopedLogCapture log;
    RemoveSymlinkPath(L"C:\\ProgramData\\Restored\\server", L"C:\\ProgramData\\Restored");
    EXPECT_TRUE(fs::is_symlink(Drive("C") / "ProgramData" / "Restored"));
    EXPECT_TRUE(log.Contains("\"C:\\ProgramData\\Restored\" is a symlink path at or above the recovered files folder "
                             "and has been left in place."))
        << testing::PrintToString(log.Messages());
    // The text alone would also match at another level, so the severity is checked separately.
    EXPECT_EQ(log.SeverityOf("\"C:\\ProgramData\\Restored\" is a symlink path at or above the recovered files folder "
                             "and has been left in place."),
              Morvane::Dravik::Logging::Severity::Warning);
}

TEST_F(PathUtilitiesTest, TheLinkSweepLogsNothingWithoutLinksAndIgnoresPathsOutsideTheFolder)
{
    fs::create_directories(Drive("C") / "Restored" / "server" / "share");
    fs::create_directories(Drive("C") / "Other");
    // A link outside the folder, for the last sweep: it must be neither removed nor warned about,
    // unlike a link that the folder's own path runs through.
    fs::create_directory_symlink(Drive("C") / "Restored", Drive("C") / "Other" / "link");

    ScopedLogCapture log;
    RemoveSymlinkPath(L"C:\\Restored\\server\\share", L"C:\\Restored");
    // Components that do not exist and an empty path end quietly too, so callers need not check
    // for either first.
    RemoveSymlinkPath(L"C:\\Restored\\missing\\deeper", L"C:\\Restored");
    RemoveSymlinkPath(L"", L"C:\\Restored");
    RemoveSymlinkPath(L"C:\\Other\\link\\x", L"C:\\Restored");
    EXPECT_TRUE(log.Messages().empty()) << testing::PrintToString(log.Messages());
    EXPECT_TRUE(fs::is_symlink(Drive("C") / "Other" / "link"));
}

}  // namespace
