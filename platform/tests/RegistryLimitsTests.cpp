// What the store refuses to hold, through the API and through reg, and what a store file that
// goes beyond the limits reads as.

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/registry/detail/Hive.h"
#include "platform/tools/reg/RegCommand.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace Morvane::Platform::Registry {
namespace {

struct RegRun {
    int exitCode = 0;
    std::string out;
    std::string err;
};

// The input is empty, so the add commands below pass /f and never depend on an answer.
RegRun Reg(const std::vector<std::string>& arguments)
{
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    const int code = Tools::RunReg(arguments, out, err, in);
    return {code, out.str(), err.str()};
}

// A key path of the given number of levels below HKLM: SOFTWARE\k\k\...
std::wstring DeepPath(std::size_t levels)
{
    // SOFTWARE counts as the first level, so the loop starts at 1: DeepPath(3) gives SOFTWARE\k\k.
    // A result of 0 levels isn't possible; 0 and 1 both give SOFTWARE.
    std::wstring path = L"SOFTWARE";
    for (std::size_t level = 1; level < levels; ++level) {
        path += L"\\k";
    }
    return path;
}

// Cuts each wchar_t down to a char, which is right for ASCII only. The names passed here consist
// of n, k, backslashes and SOFTWARE.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

constexpr std::uint32_t regFailed = 0xFFFF0001u;  // reg answered with exit status 1 and the 87 text

// Folds a run of reg into one number, so that API and reg cases fit the same table. A failure with
// any other message comes back as the bare exit status, which equals neither expected value, so
// the case fails.
std::uint32_t RegStatus(const RegRun& run)
{
    if (run.exitCode == 0) {
        return Error::Success;
    }
    return run.err == "ERROR: The parameter is incorrect.\n" ? regFailed : run.exitCode;
}

TEST(RegistryLimits, WritesTheReaderWouldRefuseFailWith87AndLeaveTheHiveAsItWas)
{
    const std::wstring longName(Limits::NameUnits + 1, L'n');
    const std::wstring longestName(Limits::NameUnits, L'n');
    // Name length is counted in UTF-16 units, not in wchar_t elements. The astral case has only
    // about half as many elements as the limit, but each of those characters takes two units,
    // which together with "ab" puts the name over.
    const struct {
        const char* what;
        // A function rather than a result, because the write has to run after the loop has set up
        // the root for its case.
        std::function<std::uint32_t()> write;
        std::uint32_t expected;
    } cases[] = {
        {"API: value name one unit over",
         [&] { return PutString(LocalMachine(), L"SOFTWARE\\X", longName, L"x"); }, Error::InvalidParameter},
        {"API: value name of astral characters one unit over",
         [&] { return PutString(LocalMachine(), L"SOFTWARE\\X", std::wstring(Limits::NameUnits / 2, L'\U0001F600') + L"ab", L"x"); },
         Error::InvalidParameter},
        {"API: value name with a lone surrogate",
         [&] { return PutString(LocalMachine(), L"SOFTWARE\\X", std::wstring(1, static_cast<wchar_t>(0xD800)), L"x"); },
         Error::InvalidParameter},
        {"API: key name element one unit over",
         [&] {
             Key key;
             // The long element stands in the middle of the path, so checking just the last
             // element wouldn't catch it.
             return CreateKey(LocalMachine(), L"SOFTWARE\\" + longName + L"\\y", Access::AllAccess, key);
         },
         Error::InvalidParameter},
        {"API: data of 257 MiB",
         [&] {
             Key key;
             // An EXPECT, since gtest's ASSERT macros return without a value and can't be used in
             // a lambda that returns a status.
             EXPECT_EQ(CreateKey(LocalMachine(), L"SOFTWARE\\X", Access::AllAccess, key), Error::Success);
             const std::uint32_t size = 257u * 1024u * 1024u;
             // Without parentheses after the brackets the array is left uninitialised. SetValue
             // therefore has to refuse on the size alone, before it reads the data.
             const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[size]);  // never touched
             return SetValue(key, L"big", ValueType::Binary, data.get(), size);
         },
         Error::InvalidParameter},
        {"API: a key of 513 levels",
         [&] {
             Key key;
             return CreateKey(LocalMachine(), DeepPath(Limits::KeyDepth + 1), Access::AllAccess, key);
         },
         Error::InvalidParameter},
        {"API: a key of 513 levels below an open key",
         [&] {
             Key middle;
             // Depth is counted from the root, not from the open key: 300 levels here and 512 + 1
             // - 300 = 213 below make 513, though neither path is too deep by itself.
             EXPECT_EQ(CreateKey(LocalMachine(), DeepPath(300), Access::AllAccess, middle), Error::Success);
             Key key;
             return CreateKey(middle, DeepPath(Limits::KeyDepth + 1 - 300), Access::AllAccess, key);
         },
         Error::InvalidParameter},
        {"reg: value name one unit over",
         [&] { return RegStatus(Reg({"add", "HKLM\\SOFTWARE\\X", "/v", Narrow(longName), "/d", "x", "/f"})); }, regFailed},
        {"reg: key name element one unit over",
         [&] { return RegStatus(Reg({"add", "HKLM\\SOFTWARE\\" + Narrow(longName), "/f"})); }, regFailed},
        {"reg: a key of 513 levels",
         [&] { return RegStatus(Reg({"add", "HKLM\\" + Narrow(DeepPath(Limits::KeyDepth + 1)), "/f"})); }, regFailed},
        {"API: value name at the limit",
         [&] { return PutString(LocalMachine(), L"SOFTWARE\\X", longestName, L"x"); }, Error::Success},
        {"API: a key of 512 levels",
         [&] {
             Key key;
             return CreateKey(LocalMachine(), DeepPath(Limits::KeyDepth), Access::AllAccess, key);
         },
         Error::Success},
        {"reg: a key of 512 levels",
         [&] { return RegStatus(Reg({"add", "HKLM\\" + Narrow(DeepPath(Limits::KeyDepth)), "/v", "v", "/d", "x", "/f"})); },
         Error::Success},
    };
    for (const auto& c : cases) {
        // A new root for each case, declared inside the loop so that it is gone before the next
        // one starts.
        Morvane::Testing::ScopedMachineRoot root;
        ASSERT_EQ(PutString(LocalMachine(), L"SOFTWARE\\Kept", L"v", L"precious"), Error::Success);
        EXPECT_EQ(c.write(), c.expected) << c.what;
        // Checked after the accepted writes as well: they rewrite the hive too and must carry the
        // other keys over.
        EXPECT_EQ(GetString(LocalMachine(), L"SOFTWARE\\Kept", L"v"), L"precious") << c.what;
    }
}

TEST(RegistryLimits, AKeyOf512LevelsIsListedByRecursiveQuery)
{
    Morvane::Testing::ScopedMachineRoot root;
    // Creates the 512 levels in one call; the value sits on the last of them, so the listing has
    // to reach the bottom to show it.
    ASSERT_EQ(PutString(LocalMachine(), DeepPath(Limits::KeyDepth), L"deepest", L"here"), Error::Success);
    const auto run = Reg({"query", "HKLM\\SOFTWARE", "/s"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("HKEY_LOCAL_MACHINE\\" + Narrow(DeepPath(Limits::KeyDepth)) + "\n    deepest    REG_SZ    here\n"),
              std::string::npos);
    // With both /v and /s, query searches the subtree for the name and ends with the number of
    // matches.
    const auto search = Reg({"query", "HKLM\\SOFTWARE", "/v", "deepest", "/s"});
    ASSERT_EQ(search.exitCode, 0) << search.err;
    EXPECT_NE(search.out.find("HKEY_LOCAL_MACHINE\\" + Narrow(DeepPath(Limits::KeyDepth)) + "\n    deepest    REG_SZ    here\n\n"
                              "End of search: 1 match(es) found.\n"),
              std::string::npos);
}

TEST(RegistryLimits, AStoreFileDeeperThanTheLimitReadsAsDamaged)
{
    Morvane::Testing::ScopedMachineRoot root;
    ASSERT_EQ(PutString(LocalMachine(), L"SOFTWARE\\Kept", L"v", L"precious"), Error::Success);
    const auto file = HiveFile(Root::LocalMachine);
    {
        // Written with the store's own writer, which makes the chain without looking at its depth.
        Detail::Hive hive;
        // Moves down to the child just added on each turn, giving a single chain rather than 30000
        // siblings.
        Detail::KeyNode* node = &hive.root;
        for (std::uint64_t level = 1; level <= 30000; ++level) {
            node = &node->AddChild(L"k", level);
        }
        // One above the highest id handed out in the loop, so the image is consistent and its
        // depth is the reason for the refusal.
        hive.nextId = 30001;
        const auto image = Detail::SerializeHive(hive);
        // The stream is a temporary that is closed at the end of this statement, so the whole
        // image is on disk before the hive is opened.
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        const Detail::Hive copy = hive;  // copying and destroying such a chain does not recurse either
        // Ids were set equal to the level, so the third k has id 3.
        EXPECT_EQ(copy.Find({L"k", L"k", L"k"})->id, 3u);
    }
    Key key;
    // The new file has no SOFTWARE key, yet the answer is BadDatabase and not FileNotFound: the
    // hive is refused while it is loaded, before any key is looked up.
    EXPECT_EQ(OpenKey(LocalMachine(), L"SOFTWARE", Access::Read, key), Error::BadDatabase);
    const auto run = Reg({"query", "HKLM\\k", "/s"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "ERROR: The configuration registry database is corrupt. (" + file.string() + ")\n");
}

}  // namespace
}  // namespace Morvane::Platform::Registry
