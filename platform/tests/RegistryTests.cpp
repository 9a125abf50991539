/*
 * Tests the registry against a store on disk: keys and values, access rights, deletion, damaged or
 * failing storage, concurrent writers and change notifications. The fixtures build on one another:
 * the base one gives a test its own machine root, the next arms notifications, and the last finds
 * the watcher's thread. Handles, helper functions and the separate reg program work on the same
 * hive file, so a change made through one of them is checked through another. Notification tests
 * arm an event first and make the change afterwards. To show that an event did not fire, they wait
 * for a second one that must.
 */
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"

#include "platform/crash/ThreadParking.h"

#include "RegistryTestSupport.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <sys/resource.h>

namespace Morvane::Platform::Registry {
namespace {

using namespace std::chrono_literals;

// Returns the whole file as bytes. A file that cannot be opened gives an empty vector, the same as
// an empty file.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the content in place. The stream closes on return, so the next registry call sees the
// new bytes.
void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class RegistryTest : public ::testing::Test {
protected:
    // Creates or opens a key below the local machine root. A failure is recorded without stopping
    // the test, since a fatal assertion cannot be used in a function that returns a value; the key
    // is returned either way.
    Key Create(std::wstring_view path, std::uint32_t access = Access::AllAccess)
    {
        Key key;
        EXPECT_EQ(CreateKey(LocalMachine(), path, access, key), Error::Success);
        return key;
    }

    std::vector<std::wstring> SubKeys(const Key& key)
    {
        std::vector<std::wstring> names;
        std::wstring name;
        // Indexes run from 0 without gaps. Any result but Success ends the loop, so an error gives
        // a shorter list, not a failure.
        for (std::uint32_t i = 0; EnumKey(key, i, name) == Error::Success; ++i) {
            names.push_back(name);
        }
        return names;
    }

    // Gives the test a store of its own, empty at the start. The name is written out in full
    // because a plain Testing would find Morvane::Platform::Testing from inside this namespace.
    Morvane::Testing::ScopedMachineRoot root_;
};

TEST_F(RegistryTest, CreatesOpensAndEnumeratesKeysCaseInsensitively)
{
    bool created = false;
    Key key;
    ASSERT_EQ(CreateKey(LocalMachine(), L"SOFTWARE\\Morvane\\Tervalis", Access::AllAccess, key, &created), Error::Success);
    EXPECT_TRUE(created);
    EXPECT_EQ(key.Name(), L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\Tervalis");
    // The same path in other letter case must open the existing key: created turns false, and the
    // name keeps the spelling of the first creation.
    ASSERT_EQ(CreateKey(LocalMachine(), L"software\\MORVANE\\tervalis", Access::AllAccess, key, &created), Error::Success);
    EXPECT_FALSE(created);
    EXPECT_EQ(key.Name(), L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\Tervalis");

    Create(L"SOFTWARE\\Morvane\\beta");
    // Creates Alpha on the way to Deep. Only Alpha is a direct subkey of Morvane, so the count
    // below is three, not four.
    Create(L"SOFTWARE\\Morvane\\Alpha\\Deep");
    Key parent;
    ASSERT_EQ(OpenKey(LocalMachine(), L"\\Software\\morvane\\", Access::Read, parent), Error::Success);
    // Sorted without regard to case, not by creation: Tervalis was made first, and a
    // case-sensitive order would put it before beta.
    EXPECT_EQ(SubKeys(parent), (std::vector<std::wstring>{L"Alpha", L"beta", L"Tervalis"}));
    std::wstring name;
    EXPECT_EQ(EnumKey(parent, 3, name), Error::NoMoreItems);

    KeyInfo info;
    ASSERT_EQ(QueryInfoKey(parent, info), Error::Success);
    EXPECT_EQ(info.subKeyCount, 3u);
    // The longest name is Tervalis with 8 characters; no terminator is counted.
    EXPECT_EQ(info.maxSubKeyNameLength, 8u);
    EXPECT_NE(info.lastWriteTime, 0u);

    Key missing;
    EXPECT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\Nothing", Access::Read, missing), Error::FileNotFound);
    EXPECT_FALSE(missing.IsOpen());
}

// The store must hand back type and bytes as they were given, even when they do not fit together:
// a string without terminator or with an odd byte count, a two-byte Dword, no data at all, or a
// type number of no known kind. Only the typed getters judge the content.
TEST_F(RegistryTest, ValuesKeepTheirTypeAndExactBytes)
{
    Key key = Create(L"SOFTWARE\\Values");
    const struct {
        const wchar_t* name;
        std::uint32_t type;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {L"Text", ValueType::String, StringImage(L"abc")},
        {L"NoTerminator", ValueType::String, {'a', 0, 'b', 0}},
        {L"OddLength", ValueType::String, {'a', 0, 'b'}},
        {L"Expand", ValueType::ExpandString, StringImage(L"%SystemRoot%\\x")},
        {L"Multi", ValueType::MultiString, MultiStringImage({L"one", L"two"})},
        {L"Dword", ValueType::Dword, DwordImage(0x12345678)},
        {L"ShortDword", ValueType::Dword, {1, 2}},
        {L"Qword", ValueType::Qword, QwordImage(0x0102030405060708ull)},
        {L"Binary", ValueType::Binary, {0, 0xFF, 0x10, 0, 0x7F}},
        {L"Empty", ValueType::Binary, {}},
        {L"", ValueType::String, StringImage(L"default value")},
        {L"Unusual", 0x4242, {9, 8, 7}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(SetValue(key, c.name, c.type, c.bytes), Error::Success);
    }
    // Reads through a second handle with read access only, so the values must come from the store
    // and not from the handle that wrote them.
    Key reader;
    ASSERT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\Values", Access::Read, reader), Error::Success);
    for (const auto& c : cases) {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(QueryValue(reader, c.name, type, bytes), Error::Success);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(bytes, c.bytes);
    }
    std::wstring name;
    std::uint32_t type = 0;
    // Values are listed in the order they were set: Text, NoTerminator, OddLength and Expand take
    // 0 to 3, so Multi is 4.
    ASSERT_EQ(EnumValue(reader, 4, name, &type), Error::Success);
    EXPECT_EQ(name, L"Multi");
    EXPECT_EQ(GetString(reader, L"TEXT"), L"abc");
    EXPECT_EQ(GetDword(reader, L"Dword"), 0x12345678u);
    // Two bytes are too few for a Dword, so the getter gives no value, although the raw query
    // above returned both bytes.
    EXPECT_EQ(GetDword(reader, L"ShortDword"), std::nullopt);
    EXPECT_EQ(GetQword(reader, L"Qword"), 0x0102030405060708ull);
}

TEST_F(RegistryTest, QueryReportsSizesAndMoreData)
{
    Key key = Create(L"SOFTWARE\\Sizes");
    ASSERT_EQ(SetValue(key, L"Long", ValueType::String, StringImage(L"twenty characters!!!")), Error::Success);

    std::uint32_t type = 0;
    std::uint32_t size = 0;
    // Without a buffer the call only reports type and size. The text has 20 characters, and with
    // the terminator that makes 21 * 2 = 42 bytes.
    EXPECT_EQ(QueryValue(key, L"Long", &type, nullptr, &size), Error::Success);
    EXPECT_EQ(size, 42u);
    EXPECT_EQ(type, ValueType::String);

    std::uint8_t small[16] = {};
    // The size goes in as the room available and comes out as the room needed: 16 in, 42 out with
    // MoreData. The buffer made from it below then fits exactly.
    size = sizeof small;
    EXPECT_EQ(QueryValue(key, L"Long", nullptr, small, &size), Error::MoreData);
    EXPECT_EQ(size, 42u);

    std::vector<std::uint8_t> big(size);
    EXPECT_EQ(QueryValue(key, L"Long", nullptr, big.data(), &size), Error::Success);
    EXPECT_EQ(big, StringImage(L"twenty characters!!!"));

    // A buffer whose size is not told is refused; leaving out the type is allowed, as the calls
    // above show.
    EXPECT_EQ(QueryValue(key, L"Long", nullptr, big.data(), nullptr), Error::InvalidParameter);
    EXPECT_EQ(QueryValue(key, L"Absent", nullptr, nullptr, &size), Error::FileNotFound);
    // Deleting ignores case as well. The second call uses the original spelling and finds nothing,
    // so the first one removed that very value.
    EXPECT_EQ(DeleteValue(key, L"LONG"), Error::Success);
    EXPECT_EQ(DeleteValue(key, L"Long"), Error::FileNotFound);
}

// What counts is the access a handle was opened with, not what the user could do: the same process
// created the key with full access just before.
TEST_F(RegistryTest, AccessRightsOfTheHandleAreEnforced)
{
    Create(L"SOFTWARE\\Rights");
    Key reader;
    ASSERT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\Rights", Access::Read, reader), Error::Success);
    EXPECT_EQ(SetValue(reader, L"x", ValueType::Dword, DwordImage(1)), Error::AccessDenied);
    Key child;
    EXPECT_EQ(CreateKey(reader, L"Child", Access::Read, child), Error::AccessDenied);

    Key writer;
    ASSERT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\Rights", Access::SetValue, writer), Error::Success);
    std::vector<std::uint8_t> data;
    std::uint32_t type = 0;
    // The value x was never stored, because the write above was refused. AccessDenied instead of
    // FileNotFound shows that the right is checked before the value is looked up.
    EXPECT_EQ(QueryValue(writer, L"x", type, data), Error::AccessDenied);
    EXPECT_EQ(QueryValue(Key(), L"x", type, data), Error::InvalidHandle);
}

TEST_F(RegistryTest, DeleteKeyRefusesSubKeysAndDeleteTreeRemovesAll)
{
    // Creates Tree, A and B in one call and keeps a handle to the deepest, which the deletions
    // below leave without a key.
    Key held = Create(L"SOFTWARE\\Tree\\A\\B");
    Create(L"SOFTWARE\\Tree\\C");
    ASSERT_EQ(SetValue(held, L"v", ValueType::Dword, DwordImage(7)), Error::Success);

    // A still has the subkey B, so the plain delete refuses and changes nothing; the tree delete
    // then takes both.
    EXPECT_EQ(DeleteKey(LocalMachine(), L"SOFTWARE\\Tree\\A"), Error::AccessDenied);
    EXPECT_EQ(DeleteTree(LocalMachine(), L"SOFTWARE\\Tree\\A"), Error::Success);
    EXPECT_EQ(DeleteTree(LocalMachine(), L"SOFTWARE\\Tree\\A"), Error::FileNotFound);

    // A handle to a deleted key stays deleted even when a key of that name comes back.
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    EXPECT_EQ(QueryValue(held, L"v", type, data), Error::KeyDeleted);
    // The new B has the same path as the deleted one, but the old handle must neither read from it
    // nor write to it.
    Create(L"SOFTWARE\\Tree\\A\\B");
    EXPECT_EQ(QueryValue(held, L"v", type, data), Error::KeyDeleted);
    EXPECT_EQ(SetValue(held, L"v", ValueType::Dword, DwordImage(8)), Error::KeyDeleted);

    Key tree;
    ASSERT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\Tree", Access::AllAccess, tree), Error::Success);
    ASSERT_EQ(SetValue(tree, L"w", ValueType::Dword, DwordImage(1)), Error::Success);
    EXPECT_EQ(DeleteTree(tree, L""), Error::Success);  // empties the key, keeps it
    // Gone with the subkeys are the values: w is no longer found below. The key itself stays, and
    // with no subkeys left the plain DeleteKey can remove it.
    EXPECT_TRUE(SubKeys(tree).empty());
    EXPECT_EQ(QueryValue(tree, L"w", type, data), Error::FileNotFound);
    EXPECT_EQ(DeleteKey(LocalMachine(), L"SOFTWARE\\Tree"), Error::Success);
    // A root can be neither removed nor emptied, so the empty path that worked on an ordinary key
    // is refused here.
    EXPECT_EQ(DeleteTree(LocalMachine(), L""), Error::AccessDenied);
}

TEST_F(RegistryTest, EachMachineRootHasItsOwnStore)
{
    Create(L"SOFTWARE\\OnlyInFirst");
    {
        // Takes the place of the fixture's root until the block ends. LocalMachine() follows the
        // root in force at the time of the call, so the key is missing inside the block and found
        // again after it.
        Morvane::Testing::ScopedMachineRoot other;
        Key key;
        EXPECT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\OnlyInFirst", Access::Read, key), Error::FileNotFound);
    }
    Key key;
    EXPECT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\OnlyInFirst", Access::Read, key), Error::Success);
    EXPECT_TRUE(std::filesystem::exists(root_.Path() / "registry" / "HKEY_LOCAL_MACHINE.hive"));
}

TEST_F(RegistryTest, DamagedStoreGivesBadDatabaseAndIsLeftAlone)
{
    Key key = Create(L"SOFTWARE\\Kept");
    ASSERT_EQ(SetValue(key, L"v", ValueType::String, StringImage(L"precious")), Error::Success);
    const auto file = HiveFile(Root::LocalMachine);
    const std::vector<std::uint8_t> good = ReadFile(file);

    std::vector<std::uint8_t> flipped = good;
    // One changed bit in the middle leaves length and beginning intact, so only a check over the
    // content can notice it.
    flipped[flipped.size() / 2] ^= 0x01;
    // Four kinds of damage: a flipped bit, a file cut to its first half, foreign text and an empty
    // file. The empty one counts as damage too and is not taken for a store yet to be created.
    const std::vector<std::uint8_t> damaged[] = {
        flipped,
        std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
        {'g', 'a', 'r', 'b', 'a', 'g', 'e'},
        {},
    };
    for (const auto& bytes : damaged) {
        WriteFile(file, bytes);
        Key opened;
        EXPECT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\Kept", Access::Read, opened), Error::BadDatabase);
        // This handle was opened while the store was good. Its write must fail as well, or it
        // would replace a file that might still be repaired.
        EXPECT_EQ(SetValue(key, L"v", ValueType::String, StringImage(L"lost?")), Error::BadDatabase);
        Key created;
        EXPECT_EQ(CreateKey(LocalMachine(), L"SOFTWARE\\New", Access::AllAccess, created), Error::BadDatabase);
        // Neither the refused read nor the refused writes may have touched the damaged bytes.
        EXPECT_EQ(ReadFile(file), bytes);
    }
    // With the good bytes back the value reads again, so an earlier failure is not remembered.
    WriteFile(file, good);
    EXPECT_EQ(GetString(LocalMachine(), L"SOFTWARE\\Kept", L"v"), L"precious");
}

TEST_F(RegistryTest, FailedWriteKeepsThePreviousContent)
{
    Key key = Create(L"SOFTWARE\\Limited");
    ASSERT_EQ(SetValue(key, L"v", ValueType::String, StringImage(L"before")), Error::Success);
    const auto file = HiveFile(Root::LocalMachine);
    const std::vector<std::uint8_t> before = ReadFile(file);

    // A file size limit makes the write of the new image fail (also when running as root).
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
    // again without any privilege.
    rlimit limited = previous;
    // The whole hive is written anew, so 64 bytes above its present size leave no room for the
    // 4096 bytes added below.
    limited.rlim_cur = before.size() + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The result is kept and checked later, so that the limit is lifted before the test framework
    // writes anything itself.
    const auto status = SetValue(key, L"big", ValueType::Binary, std::vector<std::uint8_t>(4096, 0xAB));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    // Ignoring the signal lets an oversized write return an error instead of ending the process.
    // The old handler therefore comes back only after the limit is gone.
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(status, Error::DiskFull);
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_EQ(GetString(LocalMachine(), L"SOFTWARE\\Limited", L"v"), L"before");
    std::size_t leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        // Counts files with .tmp- in their name beside the hive: a failed write must remove its
        // temporary file.
        leftovers += entry.path().filename().string().find(".tmp-") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(leftovers, 0u);
}

TEST_F(RegistryTest, StoreIsTrustedOnlyWhenNoOtherUserCouldHaveWrittenIt)
{
    // No key has been created in this root yet, so there is no hive file to judge.
    EXPECT_EQ(CheckStoreTrusted(Root::LocalMachine), Error::FileNotFound);
    Create(L"SOFTWARE\\Trust");
    const auto file = HiveFile(Root::LocalMachine);
    namespace fs = std::filesystem;
    // Hive and directory must come into being without these bits, whatever the checks below do
    // with them.
    const auto othersWrite = fs::perms::group_write | fs::perms::others_write;
    EXPECT_EQ(fs::status(file).permissions() & othersWrite, fs::perms::none);
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & othersWrite, fs::perms::none);
    EXPECT_EQ(CheckStoreTrusted(Root::LocalMachine), Error::Success);

    // Write permission on a directory is enough to swap the files in it, so the directories above
    // the hive count as much as the hive itself, up to the machine root.
    const struct {
        fs::path target;
        fs::perms added;
    } cases[] = {
        {file, fs::perms::others_write},
        {file, fs::perms::group_write},
        {file.parent_path(), fs::perms::others_write},
        {root_.Path(), fs::perms::group_write},
    };
    for (const auto& c : cases) {
        // One bit is added at a time and taken away again, so a refusal belongs to this case
        // alone.
        fs::permissions(c.target, c.added, fs::perm_options::add);
        EXPECT_EQ(CheckStoreTrusted(Root::LocalMachine), Error::AccessDenied) << c.target;
        fs::permissions(c.target, c.added, fs::perm_options::remove);
    }
    const auto real = file.string() + ".real";
    fs::rename(file, real);
    // The link leads to the very file that passed before, with the same owner and permissions. It
    // is refused for being a link.
    fs::create_symlink(real, file);
    EXPECT_EQ(CheckStoreTrusted(Root::LocalMachine), Error::AccessDenied);
}

TEST_F(RegistryTest, WritersInSeveralThreadsLoseNothing)
{
    Create(L"SOFTWARE\\Busy");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread opens its own handle, so the writers meet only in the store.
        threads.emplace_back([t] {
            Key key;
            ASSERT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\Busy", Access::AllAccess, key), Error::Success);
            for (int i = 0; i < 25; ++i) {
                // Names run from t0_0 to t3_24, all different. No write replaces another, and 4 *
                // 25 = 100 values must remain; a writer saving an outdated copy of the hive would
                // lower the count.
                const std::wstring name = L"t" + std::to_wstring(t) + L"_" + std::to_wstring(i);
                ASSERT_EQ(SetValue(key, name, ValueType::Dword, DwordImage(static_cast<std::uint32_t>(i))), Error::Success);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    Key key;
    ASSERT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\Busy", Access::Read, key), Error::Success);
    KeyInfo info;
    ASSERT_EQ(QueryInfoKey(key, info), Error::Success);
    EXPECT_EQ(info.valueCount, 100u);
}

TEST_F(RegistryTest, WritersInSeveralProcessesLoseNothing)
{
    std::vector<std::thread> runners;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock. The -1 stays if a runner sets nothing.
    std::vector<int> codes(4, -1);
    for (int p = 0; p < 4; ++p) {
        // Running the program blocks until it exits, so a thread for each lets the four processes
        // overlap. All of them also race to create the key Shared.
        runners.emplace_back([p, &codes] {
            codes[p] = Testing::RunRegProgram({"add", "HKLM\\SOFTWARE\\Shared", "/v", "p" + std::to_string(p), "/t", "REG_DWORD",
                                               "/d", std::to_string(p), "/f"})
                           .exitCode;
        });
    }
    for (auto& runner : runners) {
        runner.join();
    }
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(codes[p], 0);
        EXPECT_EQ(GetDword(LocalMachine(), L"SOFTWARE\\Shared", L"p" + std::to_wstring(p)), static_cast<std::uint32_t>(p));
    }
}

// Notifications are compared with one that must fire: both are checked in the same pass of
// the watcher, so once the second has fired the first has been judged.
class RegistryNotifyTest : public RegistryTest {
protected:
    // Registers a fresh event for the next matching change and returns it. A registration serves
    // for one change only, so a test calls this again for each further change it waits for.
    std::shared_ptr<Sync::Event> Arm(const Key& key, bool subtree, std::uint32_t filter = NotifyFilter::LastSet)
    {
        auto event = std::make_shared<Sync::Event>();
        EXPECT_EQ(NotifyChange(key, subtree, filter, event), Error::Success);
        return event;
    }
};

TEST_F(RegistryNotifyTest, ValueChangeBelowTheKeyFiresOnceAndUnrelatedKeysDoNot)
{
    Key watched = Create(L"SOFTWARE\\Watched");
    Key below = Create(L"SOFTWARE\\Watched\\Below");
    Key other = Create(L"SOFTWARE\\Other");

    auto watchedEvent = Arm(watched, true);
    auto otherEvent = Arm(other, false);
    ASSERT_EQ(SetValue(other, L"x", ValueType::Dword, DwordImage(1)), Error::Success);
    ASSERT_TRUE(otherEvent->Wait(60s));
    // The event for the other key has fired, so this one was judged in the same pass and left
    // alone.
    EXPECT_FALSE(watchedEvent->IsSet());

    ASSERT_EQ(SetValue(below, L"y", ValueType::Dword, DwordImage(2)), Error::Success);
    ASSERT_TRUE(watchedEvent->Wait(60s));

    // One-shot: a second change before re-arming sets nothing new.
    watchedEvent->Reset();
    // The marker needs a new registration because its first was used up. It is changed after the
    // key below, so once it fires the watcher has passed over that earlier change too.
    auto again = Arm(other, false);
    ASSERT_EQ(SetValue(below, L"y", ValueType::Dword, DwordImage(3)), Error::Success);
    ASSERT_EQ(SetValue(other, L"x", ValueType::Dword, DwordImage(4)), Error::Success);
    ASSERT_TRUE(again->Wait(60s));
    EXPECT_FALSE(watchedEvent->IsSet());
}

// The watcher's thread lives as long as the process and takes none of the signals sent to it: a
// program that reads a signal itself (sigwait, signalfd: the driver stand-in reads SIGTERM,
// SIGINT and SIGCHLD so) blocks it in its threads, and a thread that did not would take it and
// drop it. Those of its own faults and the crash dump's parking signal do reach it: were
// they blocked, a fault of the thread would end the process with no crash handler run and no
// dump, and the dump writer could not hold the thread still.
class RegistryWatcherThreadTest : public RegistryNotifyTest {
protected:
    // The watcher's thread id, once it has told of a change (it then runs with the signal mask
    // it keeps); 0 when no thread of the process is the watcher.
    pid_t StartedWatcher()
    {
        Key watched = Create(L"SOFTWARE\\Watched");
        const auto event = Arm(watched, false);
        EXPECT_EQ(SetValue(watched, L"x", ValueType::Dword, DwordImage(1)), Error::Success);
        EXPECT_TRUE(event->Wait(60s)) << "the watcher told of no change";
        // Each entry is named after a thread id, and its comm file holds the thread's name. Linux
        // keeps at most 15 characters of it, and registry-watch has 14.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "registry-watch") {
                return static_cast<pid_t>(std::stol(task.path().filename().string()));
            }
        }
        return 0;
    }
};

TEST_F(RegistryWatcherThreadTest, BlocksTheSignalsSentToTheProcessButNotThoseOfACrash)
{
    const pid_t watcher = StartedWatcher();
    ASSERT_NE(watcher, 0) << "no thread of the process is the registry's watcher";
    // Empty until the line is found, which keeps a missing line apart from a mask of zero.
    std::optional<std::uint64_t> blocked;
    std::ifstream status("/proc/self/task/" + std::to_string(watcher) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) {
            // Skips the seven characters of the label; stoull passes over the tab and reads the
            // mask as hexadecimal.
            blocked = std::stoull(line.substr(7), nullptr, 16);
        }
    }
    ASSERT_TRUE(blocked) << "no SigBlk line in the watcher's status";
    struct Case {
        const char* name;
        int signal;
        bool blocked;
    };
    const Case cases[] = {
        {"SIGCHLD", SIGCHLD, true},   {"SIGTERM", SIGTERM, true},   {"SIGINT", SIGINT, true},
        {"SIGHUP", SIGHUP, true},     {"SIGQUIT", SIGQUIT, true},   {"SIGPIPE", SIGPIPE, true},
        {"SIGUSR1", SIGUSR1, true},   {"SIGALRM", SIGALRM, true},   {"SIGSEGV", SIGSEGV, false},
        {"SIGBUS", SIGBUS, false},    {"SIGILL", SIGILL, false},    {"SIGFPE", SIGFPE, false},
        {"SIGABRT", SIGABRT, false},  {"SIGTRAP", SIGTRAP, false},  {"SIGSYS", SIGSYS, false},
        {"the crash dump's parking signal", Crash::ParkingSignal(), false},
    };
    for (const Case& item : cases) {
        // Signal n is bit n - 1 of the mask: SIGTERM, number 15, is bit 14, or 0x4000.
        EXPECT_EQ((*blocked & (1ull << (item.signal - 1))) != 0, item.blocked) << item.name;
    }
}

TEST_F(RegistryWatcherThreadTest, IsHeldStillWhileACrashDumpIsWritten)
{
    const pid_t watcher = StartedWatcher();
    ASSERT_NE(watcher, 0) << "no thread of the process is the registry's watcher";
    // Both buffers lie on the stack, so that parking needs no memory from the heap.
    Crash::ParkedThread threads[256];
    char buffer[16 * 1024];
    // Nothing is allocated while the others are parked: one may hold the allocator's lock.
    const std::size_t parked = Crash::ParkOtherThreads(threads, std::size(threads), buffer, sizeof buffer);
    // The threads must run again before the check below, since a failing expectation builds its
    // message on the heap.
    Crash::ReleaseParkedThreads();
    const auto end = threads + parked;
    EXPECT_NE(std::find_if(threads, end, [&](const Crash::ParkedThread& thread) { return thread.threadId == watcher; }), end)
        << "the watcher was not parked";
}

TEST_F(RegistryNotifyTest, FiltersAndScopeDecideWhatCounts)
{
    Key watched = Create(L"SOFTWARE\\Scope");
    Key marker = Create(L"SOFTWARE\\Marker");

    // Three registrations on one key differ only in filter and scope, so each change below shows
    // which of them it reaches.
    auto valuesOnly = Arm(watched, true, NotifyFilter::LastSet);
    auto namesOnly = Arm(watched, false, NotifyFilter::Name);
    auto thisKeyOnly = Arm(watched, false, NotifyFilter::LastSet);
    Key child = Create(L"SOFTWARE\\Scope\\Child");  // a name change, no value change
    ASSERT_TRUE(namesOnly->Wait(60s));
    ASSERT_EQ(SetValue(child, L"v", ValueType::Dword, DwordImage(1)), Error::Success);  // below: not this key
    ASSERT_TRUE(valuesOnly->Wait(60s));
    // A value change on a separate key marks the point by which the watcher has judged the child's
    // change for thisKeyOnly too.
    auto sync = Arm(marker, false);
    ASSERT_EQ(SetValue(marker, L"m", ValueType::Dword, DwordImage(1)), Error::Success);
    ASSERT_TRUE(sync->Wait(60s));
    EXPECT_FALSE(thisKeyOnly->IsSet());

    // The registration left unfired above is still in force, and a value set on the key itself now
    // uses it up.
    ASSERT_EQ(SetValue(watched, L"same", ValueType::Dword, DwordImage(0)), Error::Success);
    ASSERT_TRUE(thisKeyOnly->Wait(60s));
}

TEST_F(RegistryNotifyTest, DeletingOrClosingTheKeySetsTheEvent)
{
    Key doomed = Create(L"SOFTWARE\\Doomed");
    auto deleted = Arm(doomed, false);
    ASSERT_EQ(DeleteTree(LocalMachine(), L"SOFTWARE\\Doomed"), Error::Success);
    // A waiter must not hang on a key that no longer exists, so the deletion itself sets the
    // event.
    ASSERT_TRUE(deleted->Wait(60s));

    Key closing = Create(L"SOFTWARE\\Closing");
    auto closed = Arm(closing, true);
    closing.Close();
    // Checked without waiting: Close sets the event before it returns and does not leave that to
    // the watcher.
    EXPECT_TRUE(closed->IsSet());

    Key reader;
    ASSERT_EQ(OpenKey(LocalMachine(), L"SOFTWARE\\Marker2", Access::Read, reader), Error::FileNotFound);
    // Write access does not include the right to be notified, so arming is refused.
    Key noNotifyRight = Create(L"SOFTWARE\\NoNotify", Access::Write);
    auto event = std::make_shared<Sync::Event>();
    EXPECT_EQ(NotifyChange(noNotifyRight, true, NotifyFilter::LastSet, event), Error::AccessDenied);
}

TEST_F(RegistryNotifyTest, RegAddFromAnotherProcessWakesTheWaiterWithinASecond)
{
    // Read access is enough to arm a notification.
    Key watched = Create(L"SOFTWARE\\Morvane\\Service", Access::Read);
    Create(L"SOFTWARE\\Morvane\\Unrelated");
    auto event = Arm(watched, true);
    auto unrelated = Testing::RunRegProgram({"add", "HKLM\\SOFTWARE\\Morvane\\Unrelated", "/v", "x", "/t", "REG_DWORD", "/d", "1", "/f"});
    ASSERT_EQ(unrelated.exitCode, 0) << unrelated.output;
    auto added = Testing::RunRegProgram(
        {"add", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvane\\Service", "/v", "StopFlag", "/t", "REG_QWORD", "/d", "0x1", "/f"});
    ASSERT_EQ(added.exitCode, 0) << added.output;
    // The program has already exited here, so the second counts from the end of its write.
    EXPECT_TRUE(event->Wait(1s));
    // The text 0x1 was read as a hexadecimal number and stored with eight bytes, as GetQword
    // expects.
    EXPECT_EQ(GetQword(watched, L"StopFlag"), 1u);
}

TEST_F(RegistryNotifyTest, UnrelatedWriteFromAnotherProcessDoesNotWake)
{
    Key watched = Create(L"SOFTWARE\\Morvane\\Quiet", Access::Read);
    Key marker = Create(L"SOFTWARE\\Morvane\\Marker", Access::Read);
    // The two keys are siblings, both watched with their subtrees. The write to Marker must reach
    // only its own registration, although both keys live in the same hive file.
    auto quiet = Arm(watched, true);
    auto sync = Arm(marker, true);
    auto result = Testing::RunRegProgram({"add", "HKLM\\SOFTWARE\\Morvane\\Marker", "/v", "x", "/d", "text", "/f"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    ASSERT_TRUE(sync->Wait(60s));
    EXPECT_FALSE(quiet->IsSet());
}

}  // namespace
}  // namespace Morvane::Platform::Registry
