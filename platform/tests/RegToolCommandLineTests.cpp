// The reg program as operators use it: command lines they know from the Windows tool, each run
// as a separate process in a fresh machine root that holds the same fixture keys, with the exit
// status and the store afterwards (one value's type and bytes, or the whole store unchanged).

#include "RegistryTestSupport.h"

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Platform::Tools {
namespace {

using namespace Morvane::Platform::Registry;
using Morvane::Platform::Testing::RunRegProgram;

// Runs a table of reg command lines and checks what they leave behind by comparing dumps of the
// store. Rows pairs arguments with an exit status, an expected state and sometimes the full
// output. For each row the test makes a new machine root, fills it through MakeFixture, takes a
// dump, runs the program and takes a second dump. That order matters: the root must exist before
// the fixture is written, and the first dump must come before the run. DumpKey walks the keys into
// a map, so "unchanged" is a plain comparison of two maps.
constexpr const char* kFix = "HKLM\\SOFTWARE\\Fix";

// The defaulted comparison covers type and bytes, and the map comparison of two whole dumps relies
// on it.
struct StoredValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;
    bool operator==(const StoredValue&) const = default;
};

// Every key below SOFTWARE by path, with its values by name.
using StoreDump = std::map<std::wstring, std::map<std::wstring, StoredValue>>;

// Calls itself for the subkeys and adds to one shared dump. It fills a parameter instead of
// returning the map because ASSERT_EQ can only be used in a function that returns void.
void DumpKey(const Key& key, const std::wstring& path, StoreDump& dump)
{
    // Indexing creates the entry even when the key has no values. Keys such as
    // SOFTWARE\Fix\Sub\Leaf therefore appear in the dump, and adding or losing an empty key makes
    // two dumps differ.
    auto& values = dump[path];
    std::wstring name;
    StoredValue value;
    // The index starts at 0 and the loop stops at the first result other than Success. The same
    // name and value objects are filled again in each round, so the map keeps its own copy.
    for (std::uint32_t i = 0; EnumValue(key, i, name, &value.type, &value.bytes) == Error::Success; ++i) {
        values[name] = value;
    }
    for (std::uint32_t i = 0; EnumKey(key, i, name) == Error::Success; ++i) {
        Key sub;
        ASSERT_EQ(OpenKey(key, name, Access::Read, sub), Error::Success);
        // The path grows by one name per level, from SOFTWARE to SOFTWARE\Fix to SOFTWARE\Fix\Sub.
        // Rows must spell their subKey in this form for the lookup to find it.
        DumpKey(sub, path + L"\\" + name, dump);
    }
}

// Gives an empty map when SOFTWARE can't be opened, without failing the test here. Two such dumps
// would compare equal, which is why the test also looks for a known fixture value.
StoreDump DumpStore()
{
    StoreDump dump;
    Key software;
    if (OpenKey(LocalMachine(), L"SOFTWARE", Access::Read, software) == Error::Success) {
        DumpKey(software, L"SOFTWARE", dump);
    }
    return dump;
}

// Also used on a key that already exists: MakeFixture calls it three times for SOFTWARE\Fix, and
// the later calls must keep the values set before.
void Put(const std::wstring& subKey, const std::wstring& name, std::uint32_t type, const std::vector<std::uint8_t>& bytes)
{
    Key key;
    ASSERT_EQ(CreateKey(LocalMachine(), subKey, Access::AllAccess, key), Error::Success);
    ASSERT_EQ(SetValue(key, name, type, bytes), Error::Success);
}

// SOFTWARE\Fix: (Default) REG_DWORD 7, A REG_SZ "keep", B REG_BINARY 01 02 03;
// SOFTWARE\Fix\Sub: A REG_SZ "deep"; SOFTWARE\Fix\Sub\Leaf and SOFTWARE\Holder\Child: no values.
void MakeFixture()
{
    // The three values of this key are spelled out again in kFixValues as query prints them (7 as
    // 0x7, the bytes 1, 2, 3 as 010203), so a change here needs one there.
    Put(L"SOFTWARE\\Fix", L"", ValueType::Dword, DwordImage(7));
    Put(L"SOFTWARE\\Fix", L"A", ValueType::String, StringImage(L"keep"));
    Put(L"SOFTWARE\\Fix", L"B", ValueType::Binary, {1, 2, 3});
    // Shares the name A with the key above, so that a query for A with /s has two matches to
    // count. Sub gets no (Default), which the "value not set" row depends on.
    Put(L"SOFTWARE\\Fix\\Sub", L"A", ValueType::String, StringImage(L"deep"));
    Key key;
    ASSERT_EQ(CreateKey(LocalMachine(), L"SOFTWARE\\Fix\\Sub\\Leaf", Access::AllAccess, key), Error::Success);
    // Holder itself has no values, only a child. The query rows for it expect the child's name
    // alone, with no line for Holder.
    ASSERT_EQ(CreateKey(LocalMachine(), L"SOFTWARE\\Holder\\Child", Access::AllAccess, key), Error::Success);
}

// What the store holds after the command: the whole store unchanged, a value with its type and
// bytes, or no such value.
struct Expected {
    // Unchanged is the default, so an Expected made with empty braces asks for an unchanged store
    // and its other fields are not read.
    enum class Kind { Unchanged, Holds, Absent } kind = Kind::Unchanged;
    // Relative to the local machine root and matched exactly against the dump's paths:
    // SOFTWARE\Fix, not the HKLM form in kFix.
    std::wstring subKey;
    std::wstring name;
    StoredValue value;
};

const Expected kUnchanged{};

// Checks this one value only; a row using it says nothing about the rest of the store.
Expected Holds(std::wstring subKey, std::wstring name, std::uint32_t type, std::vector<std::uint8_t> bytes)
{
    return {Expected::Kind::Holds, std::move(subKey), std::move(name), {type, std::move(bytes)}};
}

// The key must still be there after the command: the test looks it up first and fails if it is
// missing, so deleting the whole key does not count as the value being absent.
Expected Absent(std::wstring subKey, std::wstring name)
{
    return {Expected::Kind::Absent, std::move(subKey), std::move(name), {}};
}

struct Row {
    std::vector<std::string> arguments;
    int exitCode;
    Expected state;
    // Left out, the output goes unchecked. When given, it must match in full, blank lines and
    // final newline included.
    std::optional<std::string> output = std::nullopt;  // stdout and stderr together, when the row checks them
};

const std::string kInvalidSyntax = "ERROR: Invalid syntax.\n";
// Query prints the root's full name even though the commands pass the short HKLM.
const std::string kFixName = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Fix";
const std::string kFixValues = "    (Default)    REG_DWORD    0x7\n    A    REG_SZ    keep\n    B    REG_BINARY    010203\n";

// Built on the first call, from within the test, when the strings and kUnchanged above already
// exist. Being static, the table outlives the reference handed out.
const std::vector<Row>& Rows()
{
    // Some expected bytes need working out. DeAdBeEf0DD has 11 digits, so the first stands alone
    // as 0D and the rest pair up as EA DB EE F0 DD. The DWORD 0x01020304 is stored lowest byte
    // first, as 4, 3, 2, 1. Test as REG_NONE takes ten bytes: four UTF-16 characters and the NUL.
    static const std::vector<Row> rows = {
        // Repeated or conflicting switches change nothing.
        {{"add", kFix, "/v", "A", "/v", "B", "/d", "x", "/f"}, 1, kUnchanged, kInvalidSyntax},
        {{"add", kFix, "/v", "A", "/t", "REG_SZ", "/t", "REG_DWORD", "/d", "1", "/f"}, 1, kUnchanged, kInvalidSyntax},
        {{"add", kFix, "/v", "A", "/d", "x", "/d", "y", "/f"}, 1, kUnchanged, kInvalidSyntax},
        {{"add", kFix, "/v", "A", "/d", "x", "/f", "/f"}, 1, kUnchanged, kInvalidSyntax},
        {{"add", kFix, "/v", "A", "/ve", "/d", "x", "/f"}, 1, kUnchanged, kInvalidSyntax},
        {{"add", kFix, "/ve", "/ve", "/d", "x", "/f"}, 1, kUnchanged, kInvalidSyntax},
        {{"add", kFix, "/v", "A", "-V", "B", "/d", "x", "/f"}, 1, kUnchanged, kInvalidSyntax},
        {{"delete", kFix, "/v", "A", "/v", "B", "/f"}, 1, kUnchanged, kInvalidSyntax},
        {{"delete", kFix, "/v", "A", "/va", "/f"}, 1, kUnchanged, kInvalidSyntax},
        {{"delete", kFix, "/ve", "/va", "/f"}, 1, kUnchanged, kInvalidSyntax},
        {{"delete", kFix, "/va", "/f", "/f"}, 1, kUnchanged, kInvalidSyntax},
        {{"query", kFix, "/s", "/s"}, 1, kUnchanged, kInvalidSyntax},
        {{"add", kFix, "/v", "A", "/t", "REG_MULTI_SZ", "/s", "#", "/s", ",", "/d", "x", "/f"}, 1, kUnchanged, kInvalidSyntax},
        {{"query", kFix, "/v", "A", "/v", "B"}, 1, kUnchanged, kInvalidSyntax},
        {{"query", kFix, "/v", "A", "/ve"}, 1, kUnchanged, kInvalidSyntax},
        // The same commands with each switch once do their work.
        {{"add", kFix, "/v", "A", "/d", "x", "/f"}, 0, Holds(L"SOFTWARE\\Fix", L"A", ValueType::String, StringImage(L"x"))},
        {{"delete", kFix, "/v", "B", "/f"}, 0, Absent(L"SOFTWARE\\Fix", L"B")},
        // add without /v, /t or /d sets the key's (Default) to an empty REG_SZ, over another type too.
        {{"add", kFix, "/f"}, 0, Holds(L"SOFTWARE\\Fix", L"", ValueType::String, {0, 0})},
        {{"add", "HKLM\\SOFTWARE\\New"}, 0, Holds(L"SOFTWARE\\New", L"", ValueType::String, {0, 0})},
        {{"add", kFix, "/ve", "/f"}, 0, Holds(L"SOFTWARE\\Fix", L"", ValueType::String, {0, 0})},
        {{"add", "HKLM\\SOFTWARE\\New", "/ve"}, 0, Holds(L"SOFTWARE\\New", L"", ValueType::String, {0, 0})},
        {{"add", kFix, "/ve", "/d", "text", "/f"}, 0, Holds(L"SOFTWARE\\Fix", L"", ValueType::String, StringImage(L"text"))},
        // REG_NONE data is text, stored as UTF-16 with its NUL like REG_SZ.
        {{"add", kFix, "/v", "N", "/t", "REG_NONE", "/d", "deadbeef", "/f"}, 0,
         Holds(L"SOFTWARE\\Fix", L"N", ValueType::None, StringImage(L"deadbeef"))},
        {{"add", kFix, "/v", "N", "/t", "REG_NONE", "/d", "Test", "/f"}, 0,
         Holds(L"SOFTWARE\\Fix", L"N", ValueType::None, {'T', 0, 'e', 0, 's', 0, 't', 0, 0, 0})},
        {{"add", kFix, "/v", "N", "/t", "REG_NONE", "/f"}, 0, Holds(L"SOFTWARE\\Fix", L"N", ValueType::None, {0, 0})},
        // Refused as the Windows tool refuses it.
        {{"add", "HKLM\\SOFTWARE\\Fix\\\\", "/v", "A", "/d", "x", "/f"}, 1, kUnchanged},
        {{"delete", "HKLM\\SOFTWARE\\Fix\\\\", "/f"}, 1, kUnchanged},
        {{"query", "HKLM\\SOFTWARE\\Fix\\\\"}, 1, kUnchanged},
        {{"add", "HKLM\\SOFTWARE\\\\Fix", "/v", "A", "/d", "x", "/f"}, 1, kUnchanged},
        {{"add", "HKLM\\SOFTWARE\\Fix\\\\New", "/f"}, 1, kUnchanged},
        {{"query", "HKLM\\SOFTWARE\\\\Fix"}, 1, kUnchanged},
        {{"add", kFix, "/v", "A", "/t", "REG_MULTI_SZ", "/s", "##", "/d", "a##b", "/f"}, 1, kUnchanged},
        {{"add", kFix, "/v", "A", "/t", "REG_DWORD_BIG_ENDIAN", "/d", "1", "/f"}, 1, kUnchanged},
        {{"add", kFix, "/v", "A", "/t", "REG_QWORD", "/d", "-1", "/f"}, 1, kUnchanged},
        {{"add", kFix, "/v", "A", "/d", "x", "/?"}, 1, kUnchanged},
        // Accepted as the Windows tool accepts it.
        {{"add", "HKLM\\SOFTWARE\\Fix\\", "/v", "A", "/d", "x", "/f"}, 0,
         Holds(L"SOFTWARE\\Fix", L"A", ValueType::String, StringImage(L"x"))},
        {{"add", kFix, "/v", "A", "/t", "REG_BINARY", "/d", "DeAdBeEf0DD", "/f"}, 0,
         Holds(L"SOFTWARE\\Fix", L"A", ValueType::Binary, {0x0D, 0xEA, 0xDB, 0xEE, 0xF0, 0xDD})},
        {{"add", kFix, "/v", "A", "/t", "REG_MULTI_SZ", "/d", "\\0", "/f"}, 0,
         Holds(L"SOFTWARE\\Fix", L"A", ValueType::MultiString, {0, 0, 0, 0})},
        {{"add", kFix, "/v", "A", "/t", "REG_MULTI_SZ", "/s", "#", "/d", "#", "/f"}, 0,
         Holds(L"SOFTWARE\\Fix", L"A", ValueType::MultiString, {0, 0, 0, 0})},
        {{"add", kFix, "/v", "A", "/t", "REG_MULTI_SZ", "/s", "#", "/d", "a#b", "/f"}, 0,
         Holds(L"SOFTWARE\\Fix", L"A", ValueType::MultiString, MultiStringImage({L"a", L"b"}))},
        {{"add", kFix, "/v", "A", "/t", "REG_DWORD_LITTLE_ENDIAN", "/d", "0x01020304", "/f"}, 0,
         Holds(L"SOFTWARE\\Fix", L"A", ValueType::Dword, {4, 3, 2, 1})},
        // A QWORD without /d is 0; /d given last without its data is still refused.
        {{"add", kFix, "/v", "q", "/t", "REG_QWORD", "/f"}, 0,
         Holds(L"SOFTWARE\\Fix", L"q", ValueType::Qword, std::vector<std::uint8_t>(8, 0))},
        {{"add", kFix, "/ve", "/t", "REG_QWORD", "/f"}, 0,
         Holds(L"SOFTWARE\\Fix", L"", ValueType::Qword, std::vector<std::uint8_t>(8, 0))},
        {{"add", kFix, "/v", "q", "/t", "REG_QWORD", "/f", "/d"}, 1, kUnchanged,
         "ERROR: Invalid syntax: /d needs a value.\n"},
        // A DWORD without /d is refused, under either of its names.
        {{"add", kFix, "/v", "A", "/t", "REG_DWORD", "/f"}, 1, kUnchanged,
         "ERROR: Invalid syntax: REG_DWORD needs /d.\n"},
        {{"add", kFix, "/v", "d", "/t", "REG_DWORD_LITTLE_ENDIAN", "/f"}, 1, kUnchanged},
        {{"/?"}, 0, kUnchanged},
        {{"add", "/?"}, 0, kUnchanged},
        {{"delete", "/h"}, 0, kUnchanged},
        {{"query", "-H"}, 0, kUnchanged},
        // Query: the layout of the Windows tool; /ve without a (Default) is "not set", not a failure;
        // /v NAME /s searches the keys below too and counts what it found.
        {{"query", kFix}, 0, kUnchanged,
         "\n" + kFixName + "\n" + kFixValues + "\n" + kFixName + "\\Sub\n"},
        {{"query", kFix, "/s"}, 0, kUnchanged,
         "\n" + kFixName + "\n" + kFixValues + "\n" + kFixName + "\\Sub\n    A    REG_SZ    deep\n\n" + kFixName +
             "\\Sub\\Leaf\n\n"},
        {{"query", "HKLM\\SOFTWARE\\Holder"}, 0, kUnchanged, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Holder\\Child\n"},
        {{"query", "HKLM\\SOFTWARE\\Holder", "/s"}, 0, kUnchanged, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Holder\\Child\n\n"},
        {{"query", kFix, "/v", "B"}, 0, kUnchanged, "\n" + kFixName + "\n    B    REG_BINARY    010203\n\n"},
        {{"query", kFix, "/ve"}, 0, kUnchanged, "\n" + kFixName + "\n    (Default)    REG_DWORD    0x7\n\n"},
        {{"query", kFix + std::string("\\Sub"), "/ve"}, 0, kUnchanged,
         "\n" + kFixName + "\\Sub\n    (Default)    REG_SZ    (value not set)\n\n"},
        {{"query", kFix, "/v", "A", "/s"}, 0, kUnchanged,
         "\n" + kFixName + "\n    A    REG_SZ    keep\n\n" + kFixName +
             "\\Sub\n    A    REG_SZ    deep\n\nEnd of search: 2 match(es) found.\n"},
        {{"query", kFix, "/ve", "/s"}, 0, kUnchanged,
         "\n" + kFixName + "\n    (Default)    REG_DWORD    0x7\n\nEnd of search: 1 match(es) found.\n"},
        {{"query", kFix, "/v", "Absent", "/s"}, 1, kUnchanged, "\nEnd of search: 0 match(es) found.\n"},
        {{"query", kFix, "/v", "Absent"}, 1, kUnchanged,
         "ERROR: The system was unable to find the specified registry key or value.\n"},
    };
    return rows;
}

TEST(RegToolCommandLine, EachCommandLineExitsAndLeavesTheStoreAsTheWindowsToolDoes)
{
    for (const auto& row : Rows()) {
        // Only labels failures. The program gets the separate arguments, so the missing quotes
        // around them here don't matter.
        std::string commandLine = "reg";
        for (const auto& argument : row.arguments) {
            commandLine += " " + argument;
        }
        SCOPED_TRACE(commandLine);
        // Declared inside the loop so that what one row writes or deletes can't reach the next.
        Morvane::Testing::ScopedMachineRoot root;
        MakeFixture();
        const StoreDump before = DumpStore();

        const auto run = RunRegProgram(row.arguments);
        // An EXPECT, so the store is still checked after a wrong exit status, and the program's
        // output is shown with the failure.
        EXPECT_EQ(run.exitCode, row.exitCode) << run.output;
        if (row.output) {
            EXPECT_EQ(run.output, *row.output);
        }
        const StoreDump after = DumpStore();
        if (row.state.kind == Expected::Kind::Unchanged) {
            EXPECT_EQ(after, before);
            // Guards against two dumps that are equal only because both are empty: the fixture's A
            // must really be there with its text.
            const auto fixture = after.find(L"SOFTWARE\\Fix");
            ASSERT_NE(fixture, after.end());
            EXPECT_EQ(fixture->second.at(L"A"), (StoredValue{ValueType::String, StringImage(L"keep")}));
            continue;
        }
        const auto key = after.find(row.state.subKey);
        // An ASSERT here ends the whole test, so later rows don't run. It must come before the
        // next line, which reads through the iterator.
        ASSERT_NE(key, after.end());
        const auto value = key->second.find(row.state.name);
        if (row.state.kind == Expected::Kind::Absent) {
            EXPECT_EQ(value, key->second.end());
            continue;
        }
        ASSERT_NE(value, key->second.end());
        // The type is compared apart from the bytes because the bytes can't tell it: the same text
        // gives identical bytes as REG_NONE and as REG_SZ.
        EXPECT_EQ(value->second.type, row.state.value.type);
        EXPECT_EQ(value->second.bytes, row.state.value.bytes);
    }
}

}  // namespace
}  // namespace Morvane::Platform::Tools
