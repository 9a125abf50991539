// The files of the registry store under hostile or unlucky conditions: the writers' lock, hives
// that are not regular files, temporary files of writers that died.

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/registry/detail/HiveStore.h"

#include "RegistryTestSupport.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

namespace Morvane::Platform::Registry {
namespace {

namespace fs = std::filesystem;
using Morvane::Platform::Testing::OtherUser;
using Morvane::Platform::Testing::RunAsUser;

// A file that can't be opened reads as an empty string rather than as an error.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test starts with a store that one successful write has made, then alters its files and
// tries another write.
class RegistryStoreFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This first write creates the store folder, the hive and the lock file, so it has to come
        // before their state is recorded. If it fails, gtest doesn't run the test body.
        ASSERT_EQ(PutString(LocalMachine(), L"SOFTWARE\\Kept", L"v", L"precious"), Error::Success);
        hive_ = HiveFile(Root::LocalMachine);
        lock_ = Detail::WriterLockFile(StoreFolder());
        before_ = ReadText(hive_);
    }

    // The write that each case tries, and the check that it changed nothing.
    std::uint32_t TryWrite() { return PutString(LocalMachine(), L"SOFTWARE\\Kept", L"v", L"changed"); }
    // Compares the whole file byte for byte, so a rewrite that altered anything besides the value
    // would be noticed too.
    void ExpectUnchanged() { EXPECT_EQ(ReadText(hive_), before_); }

    Morvane::Testing::ScopedMachineRoot root_;
    fs::path hive_;
    fs::path lock_;
    // The hive's bytes as last accepted. A test that lets a write succeed must read them again
    // before it calls ExpectUnchanged.
    std::string before_;
};

TEST_F(RegistryStoreFilesTest, TheWritersLockIsOnlyTheStoreOwners)
{
    struct stat info {};
    // lstat, so that a symbolic link in the lock's place would be examined itself and not its
    // target.
    ASSERT_EQ(::lstat(lock_.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions along with the setuid, setgid
    // and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    // The skip leaves the test here; the checks above have already run for an ordinary user.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "another user's attempt needs root";
    }
    // Only the lock's mode may stop the other user: every folder above it is open to them.
    fs::permissions(root_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    const std::string lock = lock_.string();
    const std::string hive = hive_.string();
    // Only EACCES counts as a refusal. A wrong path would fail with ENOENT and make this return 1.
    EXPECT_EQ(RunAsUser(OtherUser, [&] { return ::open(lock.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }), 0);
    EXPECT_EQ(RunAsUser(OtherUser, [&] { return ::open(hive.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }), 0)
        << "the store holds secrets: no other user reads it";

    // Made by root in another user's store, the lock is that user's, so that their writers can take it.
    Morvane::Testing::ScopedMachineRoot userRoot;
    // The folder is made by hand and handed to the other user before the first write, so the
    // writer, running as root, finds it with an owner different from its own.
    fs::create_directory(StoreFolder());
    ASSERT_EQ(::chown(StoreFolder().c_str(), OtherUser, OtherUser), 0);
    ASSERT_EQ(PutString(LocalMachine(), L"SOFTWARE\\X", L"v", L"x"), Error::Success);
    ASSERT_EQ(::lstat(Detail::WriterLockFile(StoreFolder()).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, OtherUser);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(RegistryStoreFilesTest, AWideLockIsNarrowedAndALinkOrAnotherUsersLockIsRefused)
{
    // A lock that the store's owner made too wide is repaired by the next writer, not refused.
    ASSERT_EQ(::chmod(lock_.c_str(), 0666), 0);
    ASSERT_EQ(TryWrite(), Error::Success);
    struct stat info {};
    ASSERT_EQ(::lstat(lock_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The write above was meant to succeed and changed the hive, so the bytes to compare with are
    // taken afresh.
    before_ = ReadText(hive_);

    fs::remove(lock_);
    // The target doesn't exist: a writer that followed the link while creating its lock would make
    // this file, which is what the check after the write looks for.
    const fs::path elsewhere = root_.Path() / "elsewhere.lock";
    fs::create_symlink(elsewhere, lock_);
    EXPECT_EQ(TryWrite(), Error::AccessDenied);
    EXPECT_EQ(LastStoreProblem(), "The registry writers' lock " + lock_.string() + " is a symbolic link; it is not followed.");
    EXPECT_FALSE(fs::exists(elsewhere));
    ExpectUnchanged();

    if (::geteuid() != 0) {
        GTEST_SKIP() << "a lock of another user needs root";
    }
    fs::remove(lock_);
    // Braces are needed here: with parentheses this would declare a variable named lock_ instead
    // of creating an empty file.
    std::ofstream{lock_};
    ASSERT_EQ(::chown(lock_.c_str(), OtherUser, OtherUser), 0);
    EXPECT_EQ(TryWrite(), Error::AccessDenied);
    // 65534 is the number of OtherUser. The text after it isn't compared here.
    EXPECT_NE(LastStoreProblem().find(lock_.string() + " belongs to user 65534"), std::string::npos) << LastStoreProblem();
    ExpectUnchanged();
}

TEST_F(RegistryStoreFilesTest, OnlyTheOwnerReadsTheStoreAndAWiderOneIsNarrowedWhenOpened)
{
    const auto modeOf = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(modeOf(StoreFolder()), 0700u);
    EXPECT_EQ(modeOf(hive_), 0600u);

    // As an older version left them: opened by a reader or by a writer, both are narrowed.
    const std::function<void()> opens[] = {
        [] { EXPECT_EQ(GetString(LocalMachine(), L"SOFTWARE\\Kept", L"v"), L"precious"); },
        [] { EXPECT_EQ(PutString(LocalMachine(), L"SOFTWARE\\Kept", L"w", L"x"), Error::Success); },
    };
    for (const auto& open : opens) {
        // Widened again on every turn, because the previous one has just narrowed both modes.
        ASSERT_EQ(::chmod(StoreFolder().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(hive_.c_str(), 0644), 0);
        open();
        EXPECT_EQ(modeOf(StoreFolder()), 0700u);
        EXPECT_EQ(modeOf(hive_), 0600u);
    }

    if (::geteuid() != 0) {
        GTEST_SKIP() << "another user's attempt needs root";
    }
    fs::permissions(root_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    // The fixture wrote nothing below HKCU, yet the answer there is also a denial and not a
    // missing key.
    for (const char* root : {"HKLM\\SOFTWARE\\Kept", "HKCU\\Software"}) {
        const auto run = Testing::RunRegProgramAs(OtherUser, {"query", root});
        EXPECT_EQ(run.exitCode, 1) << root;
        EXPECT_EQ(run.output, "ERROR: Access is denied.\n") << root;
    }
}

TEST_F(RegistryStoreFilesTest, AHiveLargerThanTheLimitIsRefusedFromItsSizeAlone)
{
    // Sparse: it costs nothing on disk, and reading it would cost the limit in memory.
    ASSERT_EQ(::truncate(hive_.c_str(), static_cast<off_t>(Limits::HiveBytes + 1)), 0);
    // Expected word for word, with the actual size one byte above the limit, so the smallest
    // excess is already refused.
    const std::string problem = "The registry hive " + hive_.string() + " is " + std::to_string(Limits::HiveBytes + 1) +
                                " bytes, more than the store's limit of " + std::to_string(Limits::HiveBytes) + " bytes.";
    Key key;
    EXPECT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\Kept", Access::Read, key), Error::BadDatabase);
    EXPECT_EQ(LastStoreProblem(), problem);
    EXPECT_EQ(TryWrite(), Error::BadDatabase);
    // Only the size is compared, since ReadText would pull the whole file into memory.
    EXPECT_EQ(fs::file_size(hive_), Limits::HiveBytes + 1) << "left as it is";

    const auto run = Testing::RunRegProgram({"query", "HKLM\\SOFTWARE\\Kept"});
    EXPECT_EQ(run.exitCode, 1);
    // Reg prints the particular problem in place of its general text about a corrupt database.
    EXPECT_EQ(run.output, "ERROR: " + problem + "\n");
}

TEST_F(RegistryStoreFilesTest, AWriterGivesUpOnALockThatStaysTakenAndNamesIt)
{
    // The setter returns the old timeout, which is put back below so that later writes wait as
    // long as before.
    const auto previous = Detail::SetWriterLockTimeout(std::chrono::milliseconds(100));
    const int holder = ::open(lock_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // An flock lock belongs to the open file description. The writer opens the file anew, so it is
    // kept out even though it runs in the same process.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_EQ(TryWrite(), Error::Timeout);
    EXPECT_EQ(LastStoreProblem(), "The registry writers' lock " + lock_.string() + " was not released within 0.1 seconds.");
    ::close(holder);
    // Closing the only descriptor of the holder has released the lock, so the write below can
    // succeed.
    Detail::SetWriterLockTimeout(previous);
    ExpectUnchanged();
    EXPECT_EQ(TryWrite(), Error::Success);
    // A successful write also clears the problem text of the failed one.
    EXPECT_EQ(LastStoreProblem(), "");
}

TEST_F(RegistryStoreFilesTest, AHiveThatIsNotARegularFileIsRefusedAndNothingIsWritten)
{
    const fs::path moved = root_.Path() / "moved.hive";
    // Frees the hive's name for the file that each case puts there, while the real content stays
    // available for comparison.
    fs::rename(hive_, moved);
    // Links are refused as access denied, whether or not their target exists; other kinds of file
    // count as a bad database. The pipe has no process at its other end, so an ordinary blocking
    // open for reading would hang the test instead of failing it.
    const struct {
        const char* what;
        std::function<void()> make;
        std::uint32_t status;
        std::string problem;
    } cases[] = {
        {"link to the moved store", [&] { fs::create_symlink(moved, hive_); }, Error::AccessDenied,
         "The registry hive " + hive_.string() + " is a symbolic link; it is not followed."},
        {"dangling link", [&] { fs::create_symlink(root_.Path() / "nothing.hive", hive_); }, Error::AccessDenied,
         "The registry hive " + hive_.string() + " is a symbolic link; it is not followed."},
        {"folder", [&] { fs::create_directory(hive_); }, Error::BadDatabase,
         "The registry hive " + hive_.string() + " is a folder, not a file."},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(hive_.c_str(), 0600), 0); }, Error::BadDatabase,
         "The registry hive " + hive_.string() + " is not a regular file."},
    };
    for (const auto& c : cases) {
        c.make();
        EXPECT_EQ(TryWrite(), c.status) << c.what;
        EXPECT_EQ(LastStoreProblem(), c.problem) << c.what;
        // Reading through the link would find "precious", so an empty result shows that readers
        // refuse the link as well.
        EXPECT_EQ(GetString(LocalMachine(), L"SOFTWARE\\Kept", L"v"), std::nullopt) << c.what;
        EXPECT_EQ(LastStoreProblem(), c.problem) << c.what;
        const auto run = Testing::RunRegProgram({"add", "HKLM\\SOFTWARE\\Kept", "/v", "v", "/d", "x", "/f"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.output.find("ERROR: " + c.problem + "\n"), std::string::npos) << c.what << ": " << run.output;
        // In the first case the moved file is the link's target, so a writer that followed the
        // link would have changed it.
        EXPECT_EQ(ReadText(moved), before_) << c.what;
        EXPECT_FALSE(fs::exists(root_.Path() / "nothing.hive")) << c.what;
        // Removes the link itself and not its target, leaving the name free for the next case.
        fs::remove(hive_);
    }
}

TEST_F(RegistryStoreFilesTest, TemporaryFilesOfDeadWritersDoNotStopAWriterAndAreRemoved)
{
    // What killed writers of the earlier naming left for the next 400 pids, and one of another hive.
    std::vector<fs::path> planted;
    // The reg program started below normally gets a pid a little above this one, so names built
    // from the pid alone are likely to be taken already.
    for (pid_t pid = ::getpid() + 1; pid <= ::getpid() + 400; ++pid) {
        planted.push_back(StoreFolder() / (".HKEY_LOCAL_MACHINE.hive.tmp-" + std::to_string(pid) + "-1"));
    }
    planted.push_back(StoreFolder() / ".HKEY_USERS.hive.tmp-77-3-00000000deadbeef");
    for (const auto& file : planted) {
        std::ofstream(file) << std::string(1024, 'x');
    }
    // Runs as a separate program, because a write from this process would use its own pid, which
    // isn't among the planted ones.
    const auto run = Testing::RunRegProgram({"add", "HKLM\\SOFTWARE\\Kept", "/v", "v", "/d", "after", "/f"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(GetString(LocalMachine(), L"SOFTWARE\\Kept", L"v"), L"after");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(StoreFolder())) {
        left.push_back(entry.path().filename().string());
    }
    // Directory entries come in no fixed order. After sorting, the dot of .writer.lock comes
    // before the H of the hive.
    std::sort(left.begin(), left.end());
    // The leftover of HKEY_USERS is gone too, although the write concerned another hive.
    EXPECT_EQ(left, (std::vector<std::string>{".writer.lock", "HKEY_LOCAL_MACHINE.hive"}));
}

TEST(RegistryTrust, AnUntrustedStoreIsNamedWithWhatIsWrongAndRegWarns)
{
    // The modes in the messages follow from the store's own: 0600 for the hive plus write for
    // others (0002) gives 0602, and 0700 for the folder plus write for the group (0020) gives
    // 0720.
    const struct {
        const char* what;
        std::function<void(const fs::path& hive)> spoil;
        // Builds the expected middle of the message. It is called after spoil, when the files are
        // in their altered state.
        std::function<std::string(const fs::path& hive)> fault;
        bool needsRoot;
    } cases[] = {
        {"mode", [](const fs::path& hive) { fs::permissions(hive, fs::perms::others_write, fs::perm_options::add); },
         [](const fs::path&) { return std::string(" is writable by others (mode 0602)"); }, false},
        {"folder mode", [](const fs::path& hive) { fs::permissions(hive.parent_path(), fs::perms::group_write, fs::perm_options::add); },
         [](const fs::path& hive) {
             // The message names the folder by its resolved path, which can differ from
             // hive.parent_path() when a folder above it is reached through a link.
             return " is in a folder that is writable by others (mode 0720) (" + fs::canonical(hive.parent_path()).string() + ")";
         },
         false},
        {"owner", [](const fs::path& hive) { ASSERT_EQ(::chown(hive.c_str(), OtherUser, OtherUser), 0); },
         [](const fs::path&) { return std::string(" belongs to user 65534"); }, true},
        {"link",
         [](const fs::path& hive) {
             // The content stays intact under the new name, so the link is the only thing wrong
             // with the hive.
             fs::rename(hive, hive.string() + ".real");
             fs::create_symlink(hive.string() + ".real", hive);
         },
         [](const fs::path&) { return std::string(" is a symbolic link"); }, false},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) {
            // Passes over this case alone; GTEST_SKIP would leave the test and drop the cases
            // after it.
            continue;
        }
        Morvane::Testing::ScopedMachineRoot root;
        ASSERT_EQ(PutString(LocalMachine(), L"SOFTWARE\\Kept", L"v", L"precious"), Error::Success);
        const fs::path hive = HiveFile(Root::LocalMachine);
        // Shows that the store passes before it is altered, so the refusal below is due to spoil.
        ASSERT_EQ(CheckStoreTrusted(Root::LocalMachine), Error::Success);
        c.spoil(hive);
        const std::string problem = "The registry hive " + hive.string() + c.fault(hive) + "; another user could have written it.";
        // Nothing may open the hive between spoil and this check: opening narrows a wide mode, as
        // an earlier test shows, and the fault would be gone.
        EXPECT_EQ(CheckStoreTrusted(Root::LocalMachine), Error::AccessDenied) << c.what;
        EXPECT_EQ(LastStoreProblem(), problem) << c.what;
        const auto run = Testing::RunRegProgram({"query", "HKLM\\SOFTWARE\\Kept", "/v", "v"});
        // The warning has to be the first thing printed, ahead of the value or of any error. What
        // follows it is left open, since a link is refused while a hive with a wide mode can still
        // be read.
        EXPECT_EQ(run.output.rfind("WARNING: " + problem + "\n", 0), 0u) << c.what << ": " << run.output;
    }
}

}  // namespace
}  // namespace Morvane::Platform::Registry
