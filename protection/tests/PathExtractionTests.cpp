// Path extraction: configured extended paths of every kind turned into concrete paths.

#include "protection/paths/windows/PathExtractionVisitor.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextConversion.h"
#include "protection/paths/WeaklyCanonicalPath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace Morvane::Dravik::Tervalis::PathExtractionTests {

using Morvane::Testing::ScopedLogCapture;
namespace Reg = Morvane::Platform::Registry;
namespace Severity = Logging::Severity;

namespace {

// Turns configured path entries into concrete paths and compares both the resulting records and
// the log lines. Small builders make one entry of a given kind, the fixture prepares the
// environment variables and registry values they refer to, and Extract sends the entries through a
// visitor in order. One test runs the Windows visitor over good and bad entries together, and
// another runs the portable one. The remaining tests check canonical paths against a directory
// tree on disk and the text form of a record.
Cfg::ExtendedPathPtr Local(std::string path, std::vector<std::string> subPaths = {},
                           std::optional<Cfg::FileAccessMask> mask = std::nullopt)
{
    auto entry = std::make_unique<Cfg::LocalPath>();
    entry->Path = std::move(path);
    entry->SubPath = std::move(subPaths);
    entry->AccessMask = mask;
    return entry;
}

// An entry of this kind is built without an access mask, so the expected record has write access,
// as it has for the other kinds when their mask is left out.
Cfg::ExtendedPathPtr EnvVar(std::string name)
{
    auto entry = std::make_unique<Cfg::PathFromEnvVar>();
    entry->EnvVar = std::move(name);
    return entry;
}

// The location may be a number cast to the enumeration, which lets a test pass a value that the
// visitor does not know.
Cfg::ExtendedPathPtr Predefined(Cfg::PredefinedLocation location, std::vector<std::string> subPaths = {})
{
    auto entry = std::make_unique<Cfg::PathFromPredefinedLocation>();
    entry->Location = location;
    entry->SubPath = std::move(subPaths);
    return entry;
}

// The key is given without its root; the expected messages show that it is looked up below
// HKEY_LOCAL_MACHINE.
Cfg::ExtendedPathPtr Registry(std::string key, std::string value, std::optional<Cfg::FileAccessMask> mask = {})
{
    auto entry = std::make_unique<Cfg::PathFromRegistry>();
    entry->Key = std::move(key);
    entry->Value = std::move(value);
    entry->AccessMask = mask;
    return entry;
}

// One captured log record reduced to what the tests compare. Equality lets whole vectors of lines
// be checked at once, and the stream operator lets GoogleTest print them readably when they
// differ.
struct Line {
    int severity;
    std::string message;
    friend bool operator==(const Line&, const Line&) = default;
    friend std::ostream& operator<<(std::ostream& stream, const Line& line)
    {
        return stream << line.severity << " " << line.message;
    }
};

class PathExtractionTest : public ::testing::Test {
protected:
    // Clears ProgramFiles(x86), so the expected C:\Program Files (x86) cannot come from the
    // environment of the machine running the tests. TERVALIS_DATA mixes separators and ends in
    // one, to show that such a value is kept as written.
    void SetUp() override
    {
        ::unsetenv("ProgramFiles(x86)");
        ::unsetenv("TERVALIS_UNSET_VARIABLE");
        ::setenv("TERVALIS_DATA", "E:\\Shared/Data\\", 1);
        Reg::Key key;
        // Stops SetUp if the key cannot be created, as the values below need an open key.
        ASSERT_EQ(Reg::CreateKey(Reg::LocalMachine(), L"SOFTWARE\\Tervalis Test", Reg::Access::Write, key), 0u);
        Put(key, L"Install", Reg::ValueType::String, Utf16(L"D:\\Apps\\Tool", true));
        Put(key, L"Expanding", Reg::ValueType::ExpandString, Utf16(L"%SystemRoot%\\Tool", true));
        // With its terminator this value takes 261 characters, one more than fits, so reading it
        // ends in error 234.
        Put(key, L"Long", Reg::ValueType::String, Utf16(std::wstring(260, L'L'), true));
        // Three characters of drive and root, 256 letters and the terminator make exactly 260, the
        // longest value that is still read.
        Put(key, L"Longest", Reg::ValueType::String, Utf16(L"C:\\" + std::wstring(256, L'M'), true));
        // Stored without a terminator; the reader must still return the whole text, with no
        // character lost.
        Put(key, L"Unterminated", Reg::ValueType::String, Utf16(L"F:\\Kept", false));
        // A single byte is less than one UTF-16 character. The entry that reads it gives neither a
        // record nor a log line.
        Put(key, L"Short", Reg::ValueType::String, {0x41});
    }
    // The environment belongs to the whole process, so the variable is removed again before other
    // tests run.
    void TearDown() override { ::unsetenv("TERVALIS_DATA"); }

    // Registry strings are stored as UTF-16 bytes, two for each character used here: F:\Kept takes
    // 14 bytes, or 16 with its terminator.
    static std::vector<std::uint8_t> Utf16(const std::wstring& text, bool terminate)
    {
        return Morvane::Platform::Text::ToUtf16LeBytes(text, terminate);
    }
    // Takes raw bytes and a separate type, so a test can store data that does not fit its declared
    // type. A failed ASSERT_EQ returns from this function alone and marks the test as failed.
    static void Put(const Reg::Key& key, const wchar_t* name, std::uint32_t type, const std::vector<std::uint8_t>& data)
    {
        ASSERT_EQ(Reg::SetValue(key, name, type, data.data(), static_cast<std::uint32_t>(data.size())), 0u);
    }

    // Every entry accepts the visitor; the records sorted by path, and the lines.
    static std::vector<ExtractedPathInfo> Extract(Protection::PathExtractionVisitor& visitor,
                                                  std::vector<Cfg::ExtendedPathPtr>& entries, std::vector<Line>& lines)
    {
        // Capturing starts here, so messages from the preparation of the test are not among the
        // lines.
        ScopedLogCapture log;
        for (auto& entry : entries) {
            entry->Accept(visitor);
        }
        for (const auto& record : log.Records()) {
            // Lines keep the order of the entries and are appended to the caller's vector, which
            // should therefore be empty at the start.
            lines.push_back({record.severity, record.message});
        }
        std::vector<ExtractedPathInfo> records(visitor.ExtractedPaths().begin(), visitor.ExtractedPaths().end());
        // Sorting makes the comparison independent of the order in which the visitor keeps its
        // paths. The order goes by character code, so c:/Temp/ comes after every path with a
        // capital drive letter.
        std::sort(records.begin(), records.end(),
                  [](const ExtractedPathInfo& a, const ExtractedPathInfo& b) { return a.Path < b.Path; });
        return records;
    }

    // As a member it is built before SetUp runs, so the registry values are written while it is in
    // place.
    Morvane::Testing::ScopedMachineRoot root;
};

constexpr auto Write = PathAccessKind::Write;
constexpr auto ReadWrite = PathAccessKind::ReadWrite;
const std::string moreData = "More data is available. (Win32 error code = 234)";

}  // namespace

// Good and bad entries are mixed on purpose: an entry that fails leaves a log line or nothing, and
// those after it are still resolved.
TEST_F(PathExtractionTest, EveryKindResolvesAndEveryFailureEndsOnlyItsOwnEntry)
{
    std::vector<Cfg::ExtendedPathPtr> entries;
    // With sub paths the base itself is not recorded. This entry gives C:\Docs and C:\Data\x\y,
    // one record for each sub path.
    entries.push_back(Local("C:\\Data", {"..\\Docs", "x/y"}));
    entries.push_back(EnvVar("TERVALIS_UNSET_VARIABLE"));
    entries.push_back(Registry("SOFTWARE\\Tervalis Test", "Install", Cfg::FileAccessMask::READ_WRITE));
    entries.push_back(Registry("SOFTWARE\\Tervalis Test", "Expanding"));
    entries.push_back(Registry("SOFTWARE\\Tervalis Test", "Long"));
    entries.push_back(Registry("SOFTWARE\\Tervalis Test", "Longest"));
    entries.push_back(Local("C:\\Shared", {}, Cfg::FileAccessMask::READ_WRITE));
    // Resolves to C:\Shared, which the entry before has already added. The first record stays with
    // its read and write access, and a warning reports the duplicate.
    entries.push_back(Local("C:\\Data", {"..\\Shared"}, Cfg::FileAccessMask::WRITE));
    entries.push_back(Predefined(Cfg::PredefinedLocation::PROGRAM_FILESX86));
    entries.push_back(Predefined(static_cast<Cfg::PredefinedLocation>(7)));
    // Written in lower case, it still finds TERVALIS_DATA, since names of environment variables
    // are matched without regard to case.
    entries.push_back(EnvVar("tervalis_data"));
    entries.push_back(Registry("SOFTWARE\\Missing", "Install"));
    entries.push_back(Registry("SOFTWARE\\Tervalis Test", "Unterminated"));
    entries.push_back(Registry("SOFTWARE\\Tervalis Test", "Short"));
    // The byte 0xFF cannot occur in UTF-8. The conversion fails, and the log shows the replacement
    // character, EF BF BD, in its place.
    entries.push_back(Local("\xff\\Broken"));
    // An entry of the base type, which belongs to none of the kinds, is answered with an error
    // line and gives no path.
    entries.push_back(std::make_unique<Cfg::ExtendedPath>());
    entries.push_back(Predefined(Cfg::PredefinedLocation::WINDOWS, {"System32\\..\\Temp"}));
    // Without sub paths nothing is joined or normalised, so the forward slashes and the one at the
    // end remain.
    entries.push_back(Local("c:/Temp/"));

    Protection::Windows::PathExtractionVisitor visitor;
    std::vector<Line> lines;
    const auto records = Extract(visitor, entries, lines);

    const std::vector<ExtractedPathInfo> expected = {
        {L"C:\\Data\\x\\y", Write, {}},
        {L"C:\\Docs", Write, {}},
        {L"C:\\" + std::wstring(256, L'M'), Write, {}},
        {L"C:\\Program Files (x86)", Write, {}},
        {L"C:\\Shared", ReadWrite, {}},
        {L"C:\\Windows\\Temp", Write, {}},
        {L"D:\\Apps\\Tool", ReadWrite, {}},
        {L"E:\\Shared/Data\\", Write, {}},
        {L"F:\\Kept", Write, {}},
        {L"c:/Temp/", Write, {}},
    };
    EXPECT_EQ(records, expected);
    // The lines follow the order of the entries, unlike the records, which were sorted.
    const std::vector<Line> expectedLines = {
        {Severity::Error, "Exception while extracting path from environment variable \"TERVALIS_UNSET_VARIABLE"},
        {Severity::Warning, "Couldn't query value HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervalis Test\\Expanding since it's not a string"},
        {Severity::Warning, "Couldn't query value HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervalis Test\\Long (" + moreData + ")"},
        {Severity::Warning, "Path C:\\Shared already added"},
        {Severity::Warning, "Unknown predefined location"},
        {Severity::Warning, "Couldn't open key HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing (The system cannot find the file "
                            "specified. (Win32 error code = 2))"},
        {Severity::Error, "Exception while extracting path from local path \"\xEF\xBF\xBD\\Broken\": the text is not "
                          "valid UTF-8"},
        {Severity::Error, "Can't add extracted path"},
    };
    EXPECT_EQ(lines, expectedLines);
}

// Entries that would make the Windows visitor log something leave no trace here; the local path is
// still joined and its dots are resolved, giving C:\Data\b.
TEST_F(PathExtractionTest, ThePortableVisitorTakesLocalPathsOnlyAndIgnoresTheOthersSilently)
{
    std::vector<Cfg::ExtendedPathPtr> entries;
    entries.push_back(EnvVar("TERVALIS_UNSET_VARIABLE"));
    entries.push_back(Registry("SOFTWARE\\Missing", "Install"));
    entries.push_back(Predefined(static_cast<Cfg::PredefinedLocation>(7)));
    entries.push_back(Local("C:\\Data", {".\\a\\..\\b"}));
    Protection::PathExtractionVisitor visitor;
    std::vector<Line> lines;
    EXPECT_EQ(Extract(visitor, entries, lines), (std::vector<ExtractedPathInfo>{{L"C:\\Data\\b", Write, {}}}));
    EXPECT_EQ(lines, std::vector<Line>{});

    auto made = Protection::CreatePathExtractionVisitor();
    // The cast gives null for another type, so this checks that the factory creates the Windows
    // visitor and not the portable one.
    EXPECT_NE(dynamic_cast<Protection::Windows::PathExtractionVisitor*>(made.get()), nullptr);
}

TEST_F(PathExtractionTest, WeaklyCanonicalResolvesTheExistingPartOnDiskAndKeepsTheRestAsWritten)
{
    // Drive C is an ordinary directory below the test root, so the paths in the table are resolved
    // against the tree built here.
    const auto drive = root.Path() / "drives" / "C";
    std::filesystem::create_directories(drive / "Data" / "Reports");
    // The link leads to Data, so C:\Linked\Reports has to come back as C:\Data\Reports.
    std::filesystem::create_directory_symlink(drive / "Data", drive / "Linked");
    struct Case {
        const wchar_t* path;
        const wchar_t* expected;
    };
    // Parts that exist take their spelling from the disk, so data becomes Data, while New and x
    // stay as given. Steps upwards stop at the root: C:\Missing\..\..\b gives C:\b. A network
    // share keeps its server and share, and a drive that is not mapped is resolved from the text
    // alone.
    const Case cases[] = {
        {L"C:\\data\\reports\\..\\New\\x", L"C:\\Data\\New\\x"},
        {L"C:\\Linked\\Reports", L"C:\\Data\\Reports"},
        {L"C:\\..\\..\\Data/./Reports\\", L"C:\\Data\\Reports"},
        {L"C:\\Missing\\..\\..\\b", L"C:\\b"},
        {L"\\\\server\\share\\a\\..\\b", L"\\\\server\\share\\b"},
        {L"Q:\\unmapped\\..\\x", L"Q:\\x"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(Protection::WeaklyCanonicalPath(item.path), item.expected)
            << Morvane::Platform::Text::WideToUtf8(item.path);
    }
}

TEST(ExtractedPathInfo, TextForms)
{
    std::ostringstream stream;
    // The third member is set to 7 in the second record and does not appear in the text.
    stream << ExtractedPathInfo{L"C:\\Data", ReadWrite, {}} << " " << ExtractedPathInfo{L"C:\\x", Write, 7}
           << " " << static_cast<PathAccessKind>(5);
    EXPECT_EQ(stream.str(), "[C:\\Data, read write access] [C:\\x, write access] unknown access");
}

}  // namespace Morvane::Dravik::Tervalis::PathExtractionTests
