/*
 * Checks how the delay-load hooks find a library through paths in the registry, when they refuse
 * one, and what their failures say. A test copies the test library with Library, enters its path
 * with Register, and binds a function through CallThroughHooks, which returns the text of the
 * exception, or an empty text on success. The hooks outlast a single test, so SetUp keeps the
 * previous ones and TearDown puts them back.
 */
#include "service/windows/DriverApiLoading.h"

#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"
#include "platform/errors/Win32Error.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace Morvane;
using namespace Morvane::Dravik::Tervalis;
using Morvane::Testing::ScopedMachineRoot;
using Morvane::Testing::TempDir;
namespace DynLib = Morvane::Platform::DynLib;
namespace Reg = Morvane::Platform::Registry;

namespace {

// Serves both as the file name of each copy and as the name of the registry value that holds its
// path, so the two must agree.
constexpr const char* libraryName = "libvardeno_test_api.so";

class DriverApiLoadingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears the hooks and keeps what was set, so that the installation below starts from
        // none.
        previous_ = DynLib::SetDelayLoadHooks({});
        InstallDelayLoadHooks();
    }
    void TearDown() override { DynLib::SetDelayLoadHooks(previous_); }

    // A copy of the test library in a folder of its own, both closed to other users.
    std::wstring Library(std::filesystem::perms mode = std::filesystem::perms(0755))
    {
        // The copies share one file name, so each gets a numbered folder.
        const auto folder = dir_.Path() / ("lib" + std::to_string(++copies_));
        std::filesystem::create_directory(folder);
        // Set outright, because the mode that create_directory gives depends on the umask.
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
        const auto file = folder / libraryName;
        std::filesystem::copy_file(MORVANE_TEST_LIBRARY, file);
        std::filesystem::permissions(file, mode);
        return file.wstring();
    }

    static void Register(const std::wstring& subKey, const std::wstring& path, const char* name = libraryName)
    {
        ASSERT_EQ(Reg::PutString(Reg::LocalMachine(), L"Software\\Morvane\\" + subKey, Platform::Text::Utf8ToWide(name), path),
                  Platform::Error::Success);
    }

    // Binds and calls the library's function; the failure's message when it cannot.
    static std::string CallThroughHooks(const std::function<void(DynLib::DelayLoadedLibrary&)>& bind,
                                        const char* name = libraryName)
    {
        // A new library object for each call, so an earlier binding or failure cannot be reused.
        // Only runtime errors become text; another exception fails the test.
        DynLib::DelayLoadedLibrary library(name);
        try {
            bind(library);
            return "";
        } catch (const std::runtime_error& error) {
            return error.what();
        }
    }

    static void CallAnswer(DynLib::DelayLoadedLibrary& library)
    {
        DynLib::DelayLoadedFunction<int(int)> answer(library, "VardenoTestAnswer");
        // The result shows that the call reached the library's function and that the argument and
        // the answer came through.
        EXPECT_EQ(answer(20), 41);
    }

    ScopedMachineRoot root_;

private:
    TempDir dir_;
    int copies_ = 0;
    DynLib::DelayLoadHooks previous_;
};


}  // namespace

TEST_F(DriverApiLoadingTest, LoadsTheLibraryThatTheComponentKeysName)
{
    // This entry names a file that does not exist. The load must succeed all the same, so a stale
    // path under one key does not hide a good one under another.
    Register(L"CommonComponents", L"/nonexistent/libvardeno_test_api.so");
    Register(L"GlobalComponents", Library());
    EXPECT_EQ(CallThroughHooks(&CallAnswer), "");
}

TEST_F(DriverApiLoadingTest, FindsAPathUnderTheLastKeyToo)
{
    Register(L"Salvanor\\CommonComponents", Library());
    EXPECT_EQ(CallThroughHooks(&CallAnswer), "");
}

// The plain name is looked up as the dynamic linker does, and a library of that name that the
// process has already loaded (another test here loads the test library by its path) is found by
// it. So this test asks for a name that nothing provides, and the plain name's failure shows.
TEST_F(DriverApiLoadingTest, FallsBackToThePlainNameForAPathThatDoesNotLoad)
{
    struct Case {
        const char* what;
        std::optional<std::wstring> registered;
    };
    constexpr const char* absentName = "libvardeno_absent_api.so";
    const std::string notFound = std::string("Failed to load \"") + absentName +
                                 "\": The specified module could not be found. (Win32 error code = 126)";
    TempDir other;
    const Case cases[] = {
        {"no value", std::nullopt},
        {"a folder", other.Path().wstring()},
        {"no file", L"/nonexistent/libvardeno_absent_api.so"},
        {"an empty text", L""},
    };
    for (const auto& item : cases) {
        // Removes the value of the case before, which the first case and each later one must not
        // find.
        Reg::DeleteTree(Reg::LocalMachine(), L"Software\\Morvane");
        if (item.registered) {
            Register(L"GlobalComponents", *item.registered, absentName);
        }
        // The expected text is the same in all four cases, because it comes from the attempt with
        // the plain name and not from the registered path.
        EXPECT_EQ(CallThroughHooks(&CallAnswer, absentName), notFound) << item.what;
    }
}

TEST_F(DriverApiLoadingTest, RefusesALibraryThatAnotherUserCouldHavePlanted)
{
    // The last digit of 0757 lets other users write the file, where the default 0755 does not. The
    // error is 5 and not 126, so a refused library ends the search instead of falling back to the
    // plain name.
    Register(L"GlobalComponents", Library(std::filesystem::perms(0757)));
    EXPECT_EQ(CallThroughHooks(&CallAnswer),
              std::string("Failed to load \"") + libraryName + "\": Access is denied. (Win32 error code = 5)");
}

TEST_F(DriverApiLoadingTest, NamesAMissingFunctionByNameOrOrdinal)
{
    Register(L"GlobalComponents", Library());
    // Binding alone is enough to fail here; the library itself loads, so the message names the
    // procedure.
    EXPECT_EQ(CallThroughHooks([](auto& library) { library.Bind("Missing"); }),
              std::string("Failed to load \"") + libraryName +
                  "\" with due to procedure name 'Missing': The specified procedure could not be found. "
                  "(Win32 error code = 127)");
    EXPECT_EQ(CallThroughHooks([](auto& library) { library.BindOrdinal(42); }),
              std::string("Failed to load \"") + libraryName +
                  "\" with due to procedure ordinal 42: The specified procedure could not be found. "
                  "(Win32 error code = 127)");
}

TEST_F(DriverApiLoadingTest, ReadsTheRegisteredPathAsText)
{
    // Writes raw bytes under a chosen type, each call over the same value, so that malformed texts
    // can be stored as well.
    const auto store = [](std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
        Reg::Key key;
        ASSERT_EQ(Reg::CreateKey(Reg::LocalMachine(), L"Software\\Morvane\\GlobalComponents", Reg::Access::Write, key),
                  Platform::Error::Success);
        ASSERT_EQ(Reg::SetValue(key, L"lib.so", type, bytes), Platform::Error::Success);
    };
    EXPECT_EQ(ReadComponentLibraryPath("lib.so", L"GlobalComponents"), std::nullopt);
    store(Reg::ValueType::String, Reg::StringImage(L"/opt/lib.so"));
    EXPECT_EQ(ReadComponentLibraryPath("lib.so", L"GlobalComponents"), L"/opt/lib.so");
    // An empty library name or key gives no path, even though a value is stored at this point.
    EXPECT_EQ(ReadComponentLibraryPath("", L"GlobalComponents"), std::nullopt);
    EXPECT_EQ(ReadComponentLibraryPath("lib.so", L""), std::nullopt);
    EXPECT_EQ(ReadComponentLibraryPath("lib.so", L"CommonComponents"), std::nullopt);

    // The bytes are the UTF-16 units of "/y" without a terminator: neither the type nor the
    // missing end keeps the text from being read.
    store(Reg::ValueType::Binary, {'/', 0, 'y', 0});
    EXPECT_EQ(ReadComponentLibraryPath("lib.so", L"GlobalComponents"), L"/y");
    // One byte is half a UTF-16 unit and is dropped. What remains is an empty text, which differs
    // from having no value.
    store(Reg::ValueType::String, {'x'});
    EXPECT_EQ(ReadComponentLibraryPath("lib.so", L"GlobalComponents"), L"");
    // The terminator counts: 260 characters and the terminator make 261 units of 2 bytes, or 522.
    // One character less gives 520, the largest size that is still read.
    store(Reg::ValueType::String, Reg::StringImage(std::wstring(260, L'a')));  // 522 bytes: too long
    EXPECT_EQ(ReadComponentLibraryPath("lib.so", L"GlobalComponents"), std::nullopt);
    store(Reg::ValueType::String, Reg::StringImage(std::wstring(259, L'a')));  // 520 bytes
    EXPECT_EQ(ReadComponentLibraryPath("lib.so", L"GlobalComponents"), std::wstring(259, L'a'));

    EXPECT_EQ(DriverApiLibrary().ImportName(), "libvardeno_driver_api.so");
}

TEST_F(DriverApiLoadingTest, RefusesARegisteredPathFromAStoreThatOthersCouldWrite)
{
    Register(L"GlobalComponents", Library());
    const auto hive = Reg::HiveFile(Reg::Root::LocalMachine);
    // The hive file exists only once something is registered, so this comes after Register. Adding
    // the write bit for others to 0600 gives the 0602 of the message.
    std::filesystem::permissions(hive, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    // The library's own mode is in order here, so the refusal is due to the store alone, and it
    // too ends the search without trying the plain name.
    EXPECT_EQ(CallThroughHooks(&CallAnswer), std::string("Failed to load \"") + libraryName +
                                                 "\": Access is denied. (Win32 error code = 5) The registry hive " +
                                                 hive.string() + " is writable by others (mode 0602); another user could have written it.");
}
