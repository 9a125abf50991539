/*
 * Loads shared libraries and finds functions in them behind a Win32-style interface, where a null
 * result comes with a code in GetLastError. The first tests cover plain loading, then checked
 * loading, which refuses a file that another user could have changed or replaced, judged by owner,
 * file mode and folder mode. The rest cover delayed loading, where the library is loaded and the
 * function looked up on first use, with hooks told of the steps and failures. Those hooks record
 * into one shared log, which the fixture resets before a test.
 */
#include "platform/dynlib/DelayLoad.h"
#include "platform/dynlib/DynamicLibrary.h"
#include "platform/errors/Win32Error.h"

#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <vector>

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Morvane::Platform;
using namespace Morvane::Platform::DynLib;
using Morvane::Testing::TempDir;

namespace {

using Cosine = double (*)(double);

// The file of the C math library that this process uses, owned by root in a closed folder.
std::filesystem::path SystemMathLibrary()
{
    // RTLD_NOLOAD gives a handle just when the library is already in the process, so dladdr names
    // the file really in use.
    void* library = ::dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
    Dl_info info{};
    EXPECT_NE(::dladdr(::dlsym(library, "cos"), &info), 0);
    ::dlclose(library);
    // Closing gave back the reference taken above; the library stays loaded, so dli_fname is still
    // readable. canonical resolves symbolic links, giving the path of the file itself.
    return std::filesystem::canonical(info.dli_fname);
}

// A copy of the math library in a fresh folder, both with the given modes.
std::filesystem::path CopyMathLibrary(const TempDir& dir, std::filesystem::perms fileMode, std::filesystem::perms folderMode)
{
    const auto folder = dir.Path() / "lib";
    std::filesystem::create_directory(folder);
    const auto file = folder / "libmath-copy.so";
    std::filesystem::copy_file(SystemMathLibrary(), file, std::filesystem::copy_options::overwrite_existing);
    // Modes are set explicitly and last: a new folder's mode is narrowed by the umask, so 0777
    // would not come out of create_directory reliably, while permissions sets the bits exactly.
    std::filesystem::permissions(file, fileMode);
    std::filesystem::permissions(folder, folderMode);
    return file;
}

// 0755 lets the owner alone write.
constexpr auto closedFile = std::filesystem::perms(0755);
constexpr auto closedFolder = std::filesystem::perms(0755);

}  // namespace

TEST(DynamicLibrary, LoadsByNameAndFindsFunctions)
{
    LibraryHandle math = LoadLibrary("libm.so.6");
    ASSERT_NE(math, nullptr);
    auto cosine = reinterpret_cast<Cosine>(FindFunction(math, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

    EXPECT_EQ(FindFunction(math, "no_such_function_here"), nullptr);
    EXPECT_EQ(GetLastError(), Error::ProcNotFound);
    FreeLibrary(math);
}

TEST(DynamicLibrary, TellsMissingLibrariesFromFilesThatAreNotLibraries)
{
    TempDir dir;
    const auto text = dir.Path() / "notes.so";
    std::ofstream(text) << "not a library at all";
    // A bare name and a full path that lead nowhere give the same code, while a file that exists
    // but is no library gives BadExeFormat. An empty path is refused as a bad argument.
    const std::pair<std::filesystem::path, std::uint32_t> cases[] = {
        {"libdoes-not-exist.so.9", Error::ModNotFound},
        {dir.Path() / "missing.so", Error::ModNotFound},
        {text, Error::BadExeFormat},
        {"", Error::InvalidParameter},
    };
    for (const auto& [path, expected] : cases) {
        // Cleared so that a code left by the previous case cannot satisfy the check; the first two
        // cases expect the same one.
        SetLastError(0);
        EXPECT_EQ(LoadLibrary(path), nullptr) << path;
        EXPECT_EQ(GetLastError(), expected) << path;
    }
}

TEST(DynamicLibrary, LoadsCodeOnlyFromFilesNoOtherUserCouldHavePlanted)
{
    // This file belongs to root, so it must pass whoever runs the test, while the copies below
    // belong to the user running it.
    EXPECT_EQ(CheckCodeFile(SystemMathLibrary()), Error::Success);

    struct Case {
        const char* name;
        std::filesystem::perms file;
        std::filesystem::perms folder;
        std::uint32_t expected;
    };
    // The refused cases each open one mode and keep the other closed. The folder counts because
    // whoever can write in it can put another file in place of this one. The sticky bit in 01777
    // restricts deleting and renaming, yet the folder is still refused.
    const Case cases[] = {
        {"closed", closedFile, closedFolder, Error::Success},
        {"file writable by others", std::filesystem::perms(0757), closedFolder, Error::AccessDenied},
        {"file writable by its group", std::filesystem::perms(0775), closedFolder, Error::AccessDenied},
        {"folder writable by others", closedFile, std::filesystem::perms(0777), Error::AccessDenied},
        {"folder open to all but sticky", closedFile, std::filesystem::perms(01777), Error::AccessDenied},
    };
    for (const auto& item : cases) {
        // A new folder for each case, so that no modes carry over from the one before.
        TempDir dir;
        const auto file = CopyMathLibrary(dir, item.file, item.folder);
        EXPECT_EQ(CheckCodeFile(file), item.expected) << item.name;
        // The load must agree with the check: a handle where the check succeeds, otherwise null
        // with the same code in GetLastError.
        LibraryHandle library = LoadCheckedLibrary(file);
        EXPECT_EQ(library != nullptr, item.expected == Error::Success) << item.name;
        if (library != nullptr) {
            auto cosine = reinterpret_cast<Cosine>(FindFunction(library, "cos"));
            ASSERT_NE(cosine, nullptr);
            EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
            FreeLibrary(library);
        } else {
            EXPECT_EQ(GetLastError(), item.expected) << item.name;
        }
    }
}

TEST(DynamicLibrary, RefusesCodeOfAnotherUserAndCodeReachedThroughALink)
{
    TempDir dir;
    const auto file = CopyMathLibrary(dir, closedFile, closedFolder);
    // Giving a file to another user takes root's rights, so this half is left out for other users.
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        EXPECT_EQ(CheckCodeFile(file), Error::AccessDenied);
        EXPECT_EQ(LoadCheckedLibrary(file), nullptr);
        // Back to root, so that the refusal of the link below cannot come from the owner of its
        // target.
        ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    }
    // A link in an open folder to a file in a closed one: the link itself could be replaced.
    const auto open = dir.Path() / "open";
    std::filesystem::create_directory(open);
    std::filesystem::permissions(open, std::filesystem::perms(0777));
    std::filesystem::create_symlink(file, open / "link.so");
    EXPECT_EQ(CheckCodeFile(open / "link.so"), Error::AccessDenied);
    EXPECT_EQ(CheckCodeFile(dir.Path() / "missing.so"), Error::FileNotFound);
    // A relative path is refused as a bad argument, unlike the full path to a missing file above,
    // which gives FileNotFound.
    EXPECT_EQ(LoadCheckedLibrary("relative.so"), nullptr);
    EXPECT_EQ(GetLastError(), Error::InvalidParameter);
}

namespace {

// Holds both what the hooks saw and how they are to answer. The hooks are plain functions without
// state of their own, so they share it through the global below.
struct HookLog {
    std::vector<DelayLoadNotice> notices;
    std::vector<std::uint32_t> errors;
    std::uint32_t refuseWith = 0;
    LibraryHandle supplied = nullptr;
    bool throwOnFailure = false;
};
HookLog hookLog;

// Before a load, a handle in supplied takes the place of the library named, and a nonzero
// refuseWith makes the load fail with that code. With both at their defaults, null lets the normal
// load go on.
void* RecordingNotify(DelayLoadNotice notice, DelayLoadInfo& info)
{
    hookLog.notices.push_back(notice);
    if (notice == DelayLoadNotice::PreLoadLibrary) {
        info.lastError = hookLog.refuseWith;
        return hookLog.supplied;
    }
    return nullptr;
}

// Puts the import's name or ordinal into the exception text, so a test can see how the failing
// import was described. Returning null instead leaves the failure unresolved, and the caller gets
// a std::system_error.
void* RecordingFailure(DelayLoadNotice notice, DelayLoadInfo& info)
{
    hookLog.notices.push_back(notice);
    hookLog.errors.push_back(info.lastError);
    if (hookLog.throwOnFailure) {
        throw std::runtime_error(info.importByName ? "name " + info.procedureName
                                                   : "ordinal " + std::to_string(info.ordinal));
    }
    return nullptr;
}

class DelayLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hookLog = HookLog{};
        // The call returns the hooks it replaces, which TearDown puts back.
        previous_ = SetDelayLoadHooks({&RecordingNotify, &RecordingFailure});
    }
    void TearDown() override { SetDelayLoadHooks(previous_); }

private:
    DelayLoadHooks previous_;
};

}  // namespace

TEST_F(DelayLoadTest, LoadsTheLibraryOnTheFirstCallOnly)
{
    DelayLoadedLibrary math("libm.so.6");
    DelayLoadedFunction<double(double)> cosine(math, "cos");
    DelayLoadedFunction<double(double)> sine(math, "sin");
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_DOUBLE_EQ(sine(0.0), 0.0);
    // Three calls through two functions make one load and two lookups: the second cosine call adds
    // no notice, and sine reuses the loaded library.
    EXPECT_EQ(hookLog.notices, (std::vector<DelayLoadNotice>{DelayLoadNotice::PreLoadLibrary,
                                                               DelayLoadNotice::PreGetProcAddress,
                                                               DelayLoadNotice::PreGetProcAddress}));
}

TEST_F(DelayLoadTest, UsesTheLibraryThatTheNotificationHookLoads)
{
    // The name below cannot be found, so the call works only through this handle.
    hookLog.supplied = LoadLibrary("libm.so.6");
    DelayLoadedLibrary library("libname-that-does-not-exist.so");
    DelayLoadedFunction<double(double)> cosine(library, "cos");
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_TRUE(hookLog.errors.empty());
}

TEST_F(DelayLoadTest, HandsFailuresToTheFailureHook)
{
    struct Case {
        const char* library;
        const char* function;  // null: import by ordinal 42
        std::uint32_t refuseWith;
        DelayLoadNotice failure;
        std::uint32_t error;
        const char* thrown;
    };
    // In the last row both library and function exist; the load fails because the notification
    // hook refuses it with AccessDenied.
    const Case cases[] = {
        {"libdoes-not-exist.so.9", "f", 0, DelayLoadNotice::FailLoadLibrary, Error::ModNotFound, "name f"},
        {"libm.so.6", "no_such_function", 0, DelayLoadNotice::FailGetProcAddress, Error::ProcNotFound,
         "name no_such_function"},
        {"libm.so.6", nullptr, 0, DelayLoadNotice::FailGetProcAddress, Error::ProcNotFound, "ordinal 42"},
        {"libm.so.6", "cos", Error::AccessDenied, DelayLoadNotice::FailLoadLibrary, Error::AccessDenied, "name cos"},
    };
    for (const auto& item : cases) {
        hookLog = HookLog{};
        // Set again for each case, since resetting the log turned it off.
        hookLog.throwOnFailure = true;
        hookLog.refuseWith = item.refuseWith;
        // Built outside the try because the load happens in Bind or BindOrdinal, even for a
        // library that does not exist.
        DelayLoadedLibrary library(item.library);
        try {
            item.function != nullptr ? library.Bind(item.function) : library.BindOrdinal(42);
            ADD_FAILURE() << item.thrown;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), item.thrown);
        }
        ASSERT_FALSE(hookLog.notices.empty());
        EXPECT_EQ(hookLog.notices.back(), item.failure) << item.thrown;
        // Comparing the whole vector also proves that the failure hook ran once.
        EXPECT_EQ(hookLog.errors, std::vector<std::uint32_t>{item.error}) << item.thrown;
    }
}

TEST_F(DelayLoadTest, ThrowsTheWin32ErrorWhenTheFailureHookReturnsNothing)
{
    // SetUp left throwOnFailure off, so the failure hook returns null and Bind itself throws, with
    // the Win32 code as the error value.
    DelayLoadedLibrary library("libdoes-not-exist.so.9");
    try {
        library.Bind("f");
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), static_cast<int>(Error::ModNotFound));
        EXPECT_NE(std::string(error.what()).find("The specified module could not be found. (Win32 error code = 126)"),
                  std::string::npos);
    }
}
