/*
 * Runs the reg command in process, with string streams in place of the console, and compares its
 * exit status, output and error text with what the registry API finds in the store. Reg carries
 * out one command line; Stored and GetString read the store without going through reg, so a
 * mistake shared by adding and querying would still show. The fixture holds a ScopedMachineRoot
 * for the length of each test. Commands within a test build on one another through the store, so
 * their order matters.
 */
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/tools/reg/RegCommand.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace Morvane::Platform::Tools {
namespace {

using namespace Morvane::Platform::Registry;

struct RegRun {
    int exitCode;
    std::string out;
    std::string err;
};

// With the default input, a command that asks for confirmation meets end of input at once instead
// of waiting on a terminal.
RegRun Reg(const std::vector<std::string>& arguments, const std::string& input = "")
{
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in(input);
    const int code = RunReg(arguments, out, err, in);
    return {code, out.str(), err.str()};
}

// Reads the raw bytes through the API, so what add stored is judged apart from how query formats
// it. The EXPECTs don't stop the test: if the key or value is missing, the failure is recorded and
// the data comes back as it stands, normally empty.
std::vector<std::uint8_t> Stored(const std::wstring& subKey, const std::wstring& name, std::uint32_t& type)
{
    Key key;
    std::vector<std::uint8_t> data;
    EXPECT_EQ(OpenKey(LocalMachine(), subKey, Access::Read, key), Error::Success);
    EXPECT_EQ(QueryValue(key, name, type, data), Error::Success);
    return data;
}

class RegToolTest : public ::testing::Test {
protected:
    // A fixture member because gtest builds a new fixture object for each test, so no test sees
    // keys that another one left.
    Morvane::Testing::ScopedMachineRoot root_;
};

TEST_F(RegToolTest, AddStoresEveryTypeWithExactBytesAndQueryShowsThem)
{
    // Numbers are stored with the low byte first, so 0x10 as a REG_DWORD is 10 00 00 00, and query
    // prints them in hex without leading zeros. A type that has no text form of its own is shown
    // as hex bytes: "AB" given for REG_NONE is stored as UTF-16 with its terminator, 41 00 42 00
    // 00 00, and shown as 410042000000.
    const struct {
        const char* type;
        const char* data;
        std::uint32_t storedType;
        std::vector<std::uint8_t> bytes;
        const char* shown;
    } cases[] = {
        {"REG_SZ", "héllo", ValueType::String, StringImage(L"héllo"), "héllo"},
        {"REG_SZ", "", ValueType::String, {0, 0}, ""},
        {"REG_EXPAND_SZ", "%SystemRoot%\\x", ValueType::ExpandString, StringImage(L"%SystemRoot%\\x"), "%SystemRoot%\\x"},
        {"REG_MULTI_SZ", "one\\0two", ValueType::MultiString, MultiStringImage({L"one", L"two"}), "one\\0two"},
        {"REG_DWORD", "4294967295", ValueType::Dword, {0xFF, 0xFF, 0xFF, 0xFF}, "0xffffffff"},
        {"REG_DWORD", "0x10", ValueType::Dword, {0x10, 0, 0, 0}, "0x10"},
        {"REG_QWORD", "0x0102030405060708", ValueType::Qword, {8, 7, 6, 5, 4, 3, 2, 1}, "0x102030405060708"},
        {"REG_QWORD", "18446744073709551615", ValueType::Qword, std::vector<std::uint8_t>(8, 0xFF), "0xffffffffffffffff"},
        {"REG_BINARY", "00ff7F10", ValueType::Binary, {0x00, 0xFF, 0x7F, 0x10}, "00FF7F10"},
        {"REG_BINARY", "", ValueType::Binary, {}, ""},
        {"REG_NONE", "AB", ValueType::None, StringImage(L"AB"), "410042000000"},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets its own value name, v0 to v10, so they can share one key without
        // overwriting each other.
        const std::string name = "v" + std::to_string(index++);
        const auto added = Reg({"add", "HKLM\\SOFTWARE\\Types", "/v", name, "/t", c.type, "/d", c.data, "/f"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
        EXPECT_EQ(added.out, "The operation completed successfully.\n");
        std::uint32_t type = 0;
        // Stored fills in type through its reference, so this line has to come before the
        // comparison of the type.
        EXPECT_EQ(Stored(L"SOFTWARE\\Types", std::wstring(name.begin(), name.end()), type), c.bytes) << c.type << " " << c.data;
        EXPECT_EQ(type, c.storedType);
        const auto queried = Reg({"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Types", "/v", name});
        ASSERT_EQ(queried.exitCode, 0) << queried.err;
        // Fields are separated by four spaces, and the separator after the type is printed even
        // when the data is empty.
        EXPECT_EQ(queried.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Types\n    " + name + "    " + c.type + "    " + c.shown + "\n\n");
    }
}

TEST_F(RegToolTest, RejectsBadInputWithoutChangingAnything)
{
    // Numbers must fit the type and be used up to the last character: 4294967296 is 2^32, one more
    // than a REG_DWORD holds, "12abc" has a tail and "0x" has no digits. An empty string inside
    // REG_MULTI_SZ data is refused because an empty string is what ends such a list. The remaining
    // rows have an unknown type, root, switch or operation, or lack a needed argument.
    const std::vector<std::vector<std::string>> bad = {
        {"add", "HKLM\\SOFTWARE\\Bad", "/v", "x", "/t", "REG_DWORD", "/d", "-1", "/f"},
        {"add", "HKLM\\SOFTWARE\\Bad", "/v", "x", "/t", "REG_DWORD", "/d", "4294967296", "/f"},
        {"add", "HKLM\\SOFTWARE\\Bad", "/v", "x", "/t", "REG_DWORD", "/d", "12abc", "/f"},
        {"add", "HKLM\\SOFTWARE\\Bad", "/v", "x", "/t", "REG_QWORD", "/d", "0x", "/f"},
        {"add", "HKLM\\SOFTWARE\\Bad", "/v", "x", "/t", "REG_BINARY", "/d", "zz", "/f"},
        {"add", "HKLM\\SOFTWARE\\Bad", "/v", "x", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b", "/f"},
        {"add", "HKLM\\SOFTWARE\\Bad", "/v", "x", "/t", "REG_WHATEVER", "/f"},
        {"add", "HKXX\\SOFTWARE\\Bad", "/f"},
        {"add", "HKLM\\SOFTWARE\\Bad", "/bogus"},
        {"add", "HKLM\\SOFTWARE\\Bad", "/v"},
        {"frobnicate", "HKLM\\SOFTWARE"},
        {"query"},
    };
    for (const auto& arguments : bad) {
        const auto run = Reg(arguments);
        EXPECT_EQ(run.exitCode, 1) << arguments.back();
        // rfind with position 0 can match only at the start, so this tests for the prefix and
        // leaves the wording after it free.
        EXPECT_EQ(run.err.rfind("ERROR: ", 0), 0u) << run.err;
    }
    Key key;
    // Several of the bad commands name a valid key and fail only on the data or type, so this
    // holds only if arguments are checked before the key is created.
    EXPECT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\Bad", Access::Read, key), Error::FileNotFound);
}

TEST_F(RegToolTest, QueryListsValuesAndSubKeys)
{
    // Without /t the value becomes REG_SZ, as the listing below shows.
    ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Q", "/ve", "/d", "default", "/f"}).exitCode, 0);
    ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Q", "/v", "n", "/t", "REG_DWORD", "/d", "5", "/f"}).exitCode, 0);
    // Adding a key without naming a value also gives it an empty default value, which shows up in
    // the recursive listing.
    ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Q\\Sub", "/f"}).exitCode, 0);
    const auto run = Reg({"query", "HKLM\\SOFTWARE\\Q"});
    ASSERT_EQ(run.exitCode, 0);
    // Without /s the subkey appears by name only, and its own default value is left out.
    EXPECT_EQ(run.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Q\n    (Default)    REG_SZ    default\n    n    REG_DWORD    0x5\n\n"
                       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Q\\Sub\n");
    const auto recursive = Reg({"query", "HKLM\\SOFTWARE\\Q", "/s"});
    EXPECT_EQ(recursive.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Q\n    (Default)    REG_SZ    default\n    n    REG_DWORD    0x5\n\n"
                             "HKEY_LOCAL_MACHINE\\SOFTWARE\\Q\\Sub\n    (Default)    REG_SZ    \n\n");

    // Keys below without values: with /s each name is followed by a blank line.
    std::string fourLines = "\n";
    for (const char* name : {"A", "B", "C", "D"}) {
        ASSERT_EQ(Reg({"add", std::string("HKLM\\SOFTWARE\\Four\\") + name, "/f"}).exitCode, 0);
        // Add has just created an empty default value, so it must be deleted to get a key that has
        // no values at all.
        ASSERT_EQ(Reg({"delete", std::string("HKLM\\SOFTWARE\\Four\\") + name, "/ve", "/f"}).exitCode, 0);
        fourLines += std::string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Four\\") + name + "\n\n";
    }
    // The parent key Four has no values of its own, and the expected text has no line for it.
    EXPECT_EQ(Reg({"query", "HKLM\\SOFTWARE\\Four", "/s"}).out, fourLines);

    const auto missing = Reg({"query", "HKLM\\SOFTWARE\\Q", "/v", "absent"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "ERROR: The system was unable to find the specified registry key or value.\n");
}

TEST_F(RegToolTest, HelpSwitchPrintsTheUsageOfTheOperation)
{
    // The rows also fix that operation names and the help letter are accepted in either case, and
    // that a switch may start with a dash.
    const struct {
        std::vector<std::string> arguments;
        const char* usage;
    } cases[] = {
        {{"/?"}, "REG QUERY | ADD | DELETE"},
        {{"add", "/?"}, "REG ADD KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"},
        {{"QUERY", "/h"}, "REG QUERY KEY [/v NAME | /ve] [/s]\n"},
        {{"delete", "-H"}, "REG DELETE KEY [/v NAME | /ve | /va] [/f]\n"},
    };
    for (const auto& c : cases) {
        const auto run = Reg(c.arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out.rfind(c.usage, 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(RegToolTest, OverwriteAndDeleteAskUnlessForced)
{
    // Creating a value that doesn't exist yet asks nothing, so this succeeds without /f and with
    // no input.
    ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\D\\Child", "/v", "x", "/d", "1"}).exitCode, 0);
    const auto refused = Reg({"add", "HKLM\\SOFTWARE\\D\\Child", "/v", "x", "/d", "2"}, "no\n");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(GetString(LocalMachine(), L"SOFTWARE\\D\\Child", L"x"), L"1");
    EXPECT_EQ(Reg({"add", "HKLM\\SOFTWARE\\D\\Child", "/v", "x", "/d", "2"}, "yes\n").exitCode, 0);
    EXPECT_EQ(GetString(LocalMachine(), L"SOFTWARE\\D\\Child", L"x"), L"2");

    // End of input counts as a refusal: without an answer nothing is deleted.
    EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\D\\Child", "/v", "x"}, "").exitCode, 1);
    EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\D\\Child", "/v", "x", "/f"}).exitCode, 0);
    EXPECT_EQ(GetString(LocalMachine(), L"SOFTWARE\\D\\Child", L"x"), std::nullopt);
    // D still contains Child, so this also shows that deleting a key takes its subkeys along.
    EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\D", "/f"}).exitCode, 0);
    Key key;
    EXPECT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\D", Access::Read, key), Error::FileNotFound);
    EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\D", "/f"}).exitCode, 1);
}

TEST_F(RegToolTest, DamagedStoreIsReportedAndKept)
{
    ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\X", "/v", "x", "/d", "1", "/f"}).exitCode, 0);
    const auto file = HiveFile(Root::LocalMachine);
    {
        // The inner scope closes the stream, so the damaged bytes are on disk before reg opens the
        // file.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "not a registry";
    }
    // The add names a key that has nothing to do with X and must fail too, since both keys live in
    // the same hive file.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"query", "HKLM\\SOFTWARE\\X"}, {"add", "HKLM\\SOFTWARE\\Y", "/f"}, {"delete", "HKLM\\SOFTWARE\\X", "/f"}}) {
        const auto run = Reg(arguments);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "ERROR: The configuration registry database is corrupt. (" + file.string() + ")\n");
    }
    std::ifstream in(file, std::ios::binary);
    // Neither the add nor the delete may replace the unreadable file with a fresh hive, which
    // would lose whatever could still be recovered from it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a registry");
}

TEST_F(RegToolTest, ArgumentsThatAreNotUtf8AreRefused)
{
    // The bad bytes appear in turn in the key path, the value name, the data and the name to
    // query. 0xFF never occurs in UTF-8, and 0x80 is a continuation byte with no lead byte before
    // it.
    const std::vector<std::vector<std::string>> bad = {
        {"add", "HKLM\\SOFTWARE\\Bad\xFF", "/f"},
        {"add", "HKLM\\SOFTWARE\\Bad", "/v", "name\xC0\xAF", "/d", "x", "/f"},  // an overlong '/'
        {"add", "HKLM\\SOFTWARE\\Bad", "/v", "name", "/d", "\xED\xA0\x80", "/f"},  // a surrogate
        {"query", "HKLM\\SOFTWARE", "/v", "\x80"},
    };
    for (const auto& arguments : bad) {
        const auto run = Reg(arguments);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "ERROR: Invalid syntax.\n");
    }
    Key key;
    EXPECT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\Bad", Access::Read, key), Error::FileNotFound);
}

TEST_F(RegToolTest, QueryEscapesControlCharactersInNamesAndData)
{
    // The names go in through the API. The value name is built so that, printed raw, its second
    // line would look like another value in the listing.
    ASSERT_EQ(PutString(LocalMachine(), L"SOFTWARE\\Esc\\line\nbreak", L"forged\n    v    REG_SZ    x", L"tab\there\x01"),
              Error::Success);
    const auto value = Reg({"query", "HKLM\\SOFTWARE\\Esc", "/s"});
    ASSERT_EQ(value.exitCode, 0) << value.err;
    // In the expected text the line break is a backslash followed by n, so the name stays on one
    // line. A control character without a short form is written as \x and two hex digits.
    EXPECT_NE(value.out.find("\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Esc\\line\\nbreak\n"
                             "    forged\\n    v    REG_SZ    x    REG_SZ    tab\\there\\x01\n"),
              std::string::npos)
        << value.out;
    EXPECT_EQ(value.out.find("line\nbreak"), std::string::npos);
}

}  // namespace
}  // namespace Morvane::Platform::Tools
