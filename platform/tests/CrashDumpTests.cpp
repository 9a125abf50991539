/*
 * Writes core dumps of live and of crashing processes and reads them back, together with the
 * pieces the dump writer needs: text built without allocation, dump paths and the parsed memory
 * map. Tests of the dump itself pass a made-up crash context to the writer in this process and
 * look up registers, notes and memory in the result. Tests of the handler install a filter, fork,
 * and let the child crash, then judge it by its wait status and by the dump it left. The child
 * knows its dump path and report descriptor from globals, which therefore have to be set before
 * the fork.
 */
#include "platform/crash/CoreDumpWriter.h"
#include "platform/crash/CrashDumpWriter.h"
#include "platform/crash/CrashHandler.h"
#include "platform/crash/MemoryMapReader.h"
#include "platform/crash/SignalSafeText.h"

#include "common/testing/CoreFile.h"
#include "common/testing/DumpWritingTest.h"
#include "common/testing/FileText.h"
#include "common/testing/ScopedTmpfs.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

using namespace Morvane::Platform::Crash;
using Morvane::Testing::CoreFile;
using Morvane::Testing::ReadFileText;
using Morvane::Testing::TempDir;

namespace CrashDumpTests {

// Uses lstat, so a symbolic link shows its own mode and not that of its target. The mask keeps the
// permission bits with setuid, setgid and sticky, and drops the file type.
unsigned FileMode(const std::filesystem::path& path)
{
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Where the filter of a crashing child writes its dump; set before fork.
char childDumpPath[4096];

// The result is dropped, as the crashing child has nobody to tell; the parent notices a failed
// dump when it reads the file.
void WriteChildDump(const CrashContext& context) noexcept
{
    DumpStep failed;
    WriteDumpFile(childDumpPath, context, ExistingDump::Replace, failed);
}

// A crash context of the calling thread, as a signal handler would get it.
struct OwnCrash {
    // The context points to this member, so an OwnCrash must stay where it was built: a copy's
    // context would still point into the original.
    ucontext_t machine{};
    CrashContext context;

    OwnCrash()
    {
        EXPECT_EQ(::getcontext(&machine), 0);
        context.signal = SIGSEGV;
        context.signalCode = SEGV_MAPERR;
        context.faultAddress = reinterpret_cast<void*>(0x10);
        context.processId = ::getpid();
        context.threadId = ::gettid();
        context.machineContext = &machine;
    }
};

class CrashDumpFile : public ::testing::Test {};
class CoreDump : public ::testing::Test {};
class CrashHandler : public ::testing::Test {};

// The names in the folder, so that a test sees a temporary file left behind.
std::vector<std::string> Names(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives no fixed order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

const elf_prstatus* ProcessStatus(const CoreFile& core)
{
    // The size is checked before the cast, so a note of another length gives null instead of a
    // structure read past its end. The result points into the note's bytes and must not outlive
    // the core.
    const auto* note = core.FindNote(NT_PRSTATUS);
    if (note == nullptr || note->description.size() != sizeof(elf_prstatus)) {
        return nullptr;
    }
    return reinterpret_cast<const elf_prstatus*>(note->description.data());
}

TEST(SignalSafeText, FormatsNumbersAndQuotesWithoutAllocating)
{
    SignalSafeText<128> text;
    // 18446744073709551615 is 2^64 - 1, the largest value of 64 bits, so the digits of the longest
    // number have to fit.
    text.AppendDecimal(0).Append(' ').AppendDecimal(18446744073709551615ull).Append(' ').AppendSigned(-42);
    text.Append(' ').AppendHex(0xC0000374, 8).Append(' ').AppendHex(0x1F, 2);
    EXPECT_EQ(text.View(), "0 18446744073709551615 -42 0xC0000374 0x1F");

    SignalSafeText<64> quoted;
    // Within the quotes an ampersand is put before each quote and each ampersand, the newline
    // becomes a question mark, and the backslash stays as it is.
    quoted.AppendQuoted("C:\\a \"b\" & c\nd");
    EXPECT_EQ(quoted.View(), "\"C:\\a &\"b&\" && c?d\"");
}

TEST(SignalSafeText, CutsOffAtItsCapacity)
{
    // The capacity counts characters without the terminator: four of the six fit, and CString
    // still ends after them.
    SignalSafeText<4> text;
    text.Append("abcdef");
    EXPECT_EQ(text.View(), "abcd");
    EXPECT_TRUE(text.Truncated());
    EXPECT_EQ(std::strlen(text.CString()), 4u);
}

TEST(CrashDumpPath, IsTheProgramStemWithDmpInTheProgramFolder)
{
    // Only the last extension is replaced, so a.b.c becomes a.b.dmp. The dot that begins .hidden
    // belongs to the stem, and a program without a folder gets a bare file name.
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/morvane/bin/tervalis_service", "/opt/morvane/bin/tervalis_service.dmp"},
        {"/opt/bin/tool.exe", "/opt/bin/tool.dmp"},
        {"/opt/bin/a.b.c", "/opt/bin/a.b.dmp"},
        {"/opt/bin/.hidden", "/opt/bin/.hidden.dmp"},
        {"program", "program.dmp"},
    };
    for (auto [program, expected] : cases) {
        SignalSafeText<256> dump;
        MakeDumpPath(program, dump);
        EXPECT_EQ(dump.View(), expected) << program;
    }
}

TEST(CrashDumpPath, CanKeepTheWholeProgramName)
{
    SignalSafeText<256> dump;
    // With AppendExtension the .exe stays, where the default would give service.dmp.
    MakeDumpPath("/opt/Vardeno Control/service.exe", dump, DumpName::AppendExtension);
    EXPECT_EQ(dump.View(), "/opt/Vardeno Control/service.exe.dmp");
}

TEST(MemoryMapReader, ReadsEachMappingAndSkipsLinesItCannotRead)
{
    // Two of the six lines give no mapping: one is not in the format, and 7f10-7f00 ends before it
    // starts. The last line has no newline and must be read all the same, with the space and the
    // deleted mark kept in its path.
    const std::string text =
        "55c90042c000-55c90044e000 r--p 00000000 08:01 1234                       /opt/bin/tool\n"
        "not a mapping\n"
        "7f3f4f31c000-7f3f4fb1c000 rw-p 00000000 00:00 0 \n"
        "7f10-7f00 r--p 00000000 00:00 0\n"
        "7ffe67047000-7ffe67068000 rw-p 00000000 00:00 0                          [stack]\n"
        "7f00-7f10 r-xp 0001a000 08:01 99 /tmp/Program Files/lib.so (deleted)";
    struct Expected {
        std::uint64_t start, end, offset;
        const char* permissions;  // "rwx" with '-' for what is not allowed
        const char* path;
        bool fileBacked;
    };
    // A name in brackets is a path to the reader but not a file, so [stack] is not file backed,
    // just like the mapping without a name.
    const Expected expected[] = {
        {0x55c90042c000, 0x55c90044e000, 0, "r--", "/opt/bin/tool", true},
        {0x7f3f4f31c000, 0x7f3f4fb1c000, 0, "rw-", "", false},
        {0x7ffe67047000, 0x7ffe67068000, 0, "rw-", "[stack]", false},
        {0x7f00, 0x7f10, 0x1a000, "r-x", "/tmp/Program Files/lib.so (deleted)", true},
    };
    MemoryMapReader reader(text.data(), text.size());
    Mapping mapping;
    // Next is asked once for each expected mapping and must go past the bad lines by itself; false
    // may come only at the end of the text.
    for (const auto& item : expected) {
        ASSERT_TRUE(reader.Next(mapping)) << item.path;
        EXPECT_EQ(mapping.start, item.start) << item.path;
        EXPECT_EQ(mapping.end, item.end) << item.path;
        EXPECT_EQ(mapping.offset, item.offset) << item.path;
        const std::string permissions{mapping.read ? 'r' : '-', mapping.write ? 'w' : '-', mapping.execute ? 'x' : '-'};
        EXPECT_EQ(permissions, item.permissions) << item.path;
        EXPECT_EQ(mapping.path, item.path);
        EXPECT_EQ(mapping.FileBacked(), item.fileBacked) << item.path;
    }
    EXPECT_FALSE(reader.Next(mapping));
}

TEST_F(CrashDumpFile, AKeptDumpIsNeverOverwritten)
{
    MORVANE_SKIP_WHERE_WHOLE_MEMORY_IS_LEFT_OUT();
    TempDir dir;
    const auto path = dir.Path() / "service.exe.dmp";
    OwnCrash crash;
    // Starts at a step other than the Create expected later, so the failing call has to set it.
    DumpStep failed = DumpStep::Write;
    ASSERT_TRUE(WriteDumpFile(path.c_str(), crash.context, ExistingDump::Keep, failed));
    EXPECT_EQ(FileMode(path), 0600u);
    const std::string first = ReadFileText(path);

    // Cleared first, so that EEXIST can only stem from the call below.
    errno = 0;
    EXPECT_FALSE(WriteDumpFile(path.c_str(), crash.context, ExistingDump::Keep, failed));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(failed, DumpStep::Create);
    // Compared within EXPECT_TRUE because EXPECT_EQ would print both dumps on a mismatch.
    EXPECT_TRUE(ReadFileText(path) == first) << "the first dump is unchanged";
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"service.exe.dmp"});
}

TEST(CrashDumpPath, ReadsThisProgram)
{
    SignalSafeText<4096> path;
    ASSERT_TRUE(ReadExecutablePath(path));
    EXPECT_EQ(std::filesystem::path(std::string(path.View())), std::filesystem::canonical("/proc/self/exe"));
}

TEST_F(CrashDumpFile, IsCreatedOrReplacedForTheOwnerOnly)
{
    MORVANE_SKIP_WHERE_WHOLE_MEMORY_IS_LEFT_OUT();
    TempDir dir;
    OwnCrash crash;
    DumpStep failed;
    const auto fresh = dir.Path() / "fresh.dmp";
    ASSERT_TRUE(WriteDumpFile(fresh.c_str(), crash.context, ExistingDump::Replace, failed));
    EXPECT_EQ(FileMode(fresh), 0600u);

    const auto old = dir.Path() / "old.dmp";
    // The old file differs in content and mode, so the checks show that neither is carried over
    // into the new dump.
    std::ofstream(old) << "an older dump";
    std::filesystem::permissions(old, std::filesystem::perms(0644));
    ASSERT_TRUE(WriteDumpFile(old.c_str(), crash.context, ExistingDump::Replace, failed));
    EXPECT_EQ(FileMode(old), 0600u);
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the E would become part of it.
    EXPECT_EQ(ReadFileText(old).substr(0, 4), "\x7f" "ELF");
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"fresh.dmp", "old.dmp"})) << "no temporary file is left";
}

// What an attacker may have put under the dump's name: a link is replaced, never written through;
// a FIFO cannot hold the crashing process; a folder makes the dump fail.
TEST_F(CrashDumpFile, ReplacesPlantedLinksAndSpecialFilesButNotFolders)
{
    MORVANE_SKIP_WHERE_WHOLE_MEMORY_IS_LEFT_OUT();
    TempDir dir;
    const auto target = dir.Path() / "target";
    std::ofstream(target) << "keep";
    const auto link = dir.Path() / "link.dmp";
    std::filesystem::create_symlink(target, link);
    const auto fifo = dir.Path() / "fifo.dmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    OwnCrash crash;
    DumpStep failed;
    for (const auto& path : {link, fifo}) {
        EXPECT_TRUE(WriteDumpFile(path.c_str(), crash.context, ExistingDump::Replace, failed)) << path;
        // symlink_status looks at the name itself. Following the link would find the regular
        // target and pass even if the link were still there.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << path;
        EXPECT_EQ(FileMode(path), 0600u) << path;
    }
    EXPECT_EQ(ReadFileText(target), "keep");

    const auto folder = dir.Path() / "folder.dmp";
    std::filesystem::create_directory(folder);
    errno = 0;
    failed = DumpStep::Write;
    // A file cannot take a folder's place: the dump fails with EISDIR at the step Create, and the
    // list of names below shows that no temporary file stays behind.
    EXPECT_FALSE(WriteDumpFile(folder.c_str(), crash.context, ExistingDump::Replace, failed));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(failed, DumpStep::Create);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"fifo.dmp", "folder.dmp", "link.dmp", "target"}));
}

TEST_F(CrashDumpFile, FailsInAFolderThatCannotBeWritten)
{
    TempDir dir;
    const auto folder = dir.Path() / "locked";
    std::filesystem::create_directory(folder);
    // Root writes into a folder whatever its mode, but not onto a read-only file system.
    std::optional<Morvane::Testing::ScopedTmpfs> readOnly;
    // The optional is filled for root only, and whether it is filled later decides which error is
    // expected: EROFS from the read-only mount or EACCES from the folder's mode.
    if (::geteuid() == 0) {
        readOnly.emplace(folder, "1m", Morvane::Testing::ScopedTmpfs::Access::ReadOnly);
        if (!readOnly->Mounted()) {
            GTEST_SKIP() << "a read-only tmpfs cannot be mounted here";
        }
    } else {
        std::filesystem::permissions(folder, std::filesystem::perms(0500));
    }
    OwnCrash crash;
    DumpStep failed = DumpStep::Write;
    errno = 0;
    EXPECT_FALSE(WriteDumpFile((folder / "x.dmp").c_str(), crash.context, ExistingDump::Replace, failed));
    EXPECT_EQ(errno, readOnly ? EROFS : EACCES);
    EXPECT_EQ(failed, DumpStep::Create);
    if (!readOnly) {
        std::filesystem::permissions(folder, std::filesystem::perms(0700));
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The core is read back as a debugger would: the crashing thread's registers and signal, the
// process's notes, and its memory at the addresses where the process held it.
TEST_F(CoreDump, HoldsTheCrashingThreadAndTheMemoryOfTheProcess)
{
    MORVANE_SKIP_WHERE_WHOLE_MEMORY_IS_LEFT_OUT();
    TempDir dir;
    const auto path = dir.Path() / "contents.dmp";
    // A value that lives on the heap only: the dump must hold it where the process had it.
    auto secret = std::make_unique<std::string>("heap-secret-6b1f0e2d9c8a");
    OwnCrash crash;
    DumpStep failed;
    ASSERT_TRUE(WriteDumpFile(path.c_str(), crash.context, ExistingDump::Replace, failed));

    CoreFile core(path);
    ASSERT_TRUE(core.Valid());
    EXPECT_EQ(core.Header().e_type, ET_CORE);
    // Looked up by its address in this process, so it is not enough that the bytes are somewhere
    // in the file: the segment must map them to where they were.
    EXPECT_EQ(core.Memory(reinterpret_cast<std::uintptr_t>(secret->data()), secret->size()), *secret);
    // Static, so the text lies in the program's own data and not on the heap or stack; sizeof
    // minus 1 leaves out the terminator.
    static const char inData[] = "a constant of the program's data";
    EXPECT_EQ(core.Memory(reinterpret_cast<std::uintptr_t>(inData), sizeof inData - 1), inData);

    const elf_prstatus* status = ProcessStatus(core);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->pr_cursig, SIGSEGV);
    EXPECT_EQ(status->pr_info.si_signo, SIGSEGV);
    // In this note pr_pid is the thread's ID; the process's ID is in the NT_PRPSINFO note checked
    // below.
    EXPECT_EQ(status->pr_pid, ::gettid());
#if defined(__x86_64__)
    // The stack pointer of the context: the stack memory there is in the dump.
    const auto stackPointer = static_cast<std::uint64_t>(crash.machine.uc_mcontext.gregs[REG_RSP]);
    EXPECT_EQ(status->pr_reg[19], stackPointer);  // rsp in the core's register order
    EXPECT_TRUE(core.Memory(stackPointer, 64).has_value());
#endif

    for (std::uint32_t type : {NT_PRPSINFO, NT_AUXV, NT_FILE}) {
        EXPECT_NE(core.FindNote(type), nullptr) << type;
    }
    const auto* info = core.FindNote(NT_PRPSINFO);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->description.size(), sizeof(elf_prpsinfo));
    EXPECT_EQ(reinterpret_cast<const elf_prpsinfo*>(info->description.data())->pr_pid, ::getpid());
    const auto* files = core.FindNote(NT_FILE);
    ASSERT_NE(files, nullptr);
    // NT_FILE lists the mapped files' names as plain text after their address ranges, so a search
    // in the raw bytes finds the program.
    EXPECT_NE(files->description.find(std::filesystem::canonical("/proc/self/exe").string()), std::string::npos);
}

// Every thread's registers, the crashing one's first; a thread that blocks every signal cannot be
// parked and is left out, without holding the dump up. Both go on afterwards.
TEST_F(CoreDump, CarriesTheRegistersOfTheOtherThreads)
{
    MORVANE_SKIP_WHERE_WHOLE_MEMORY_IS_LEFT_OUT();
    std::atomic<bool> finish{false};
    std::atomic<pid_t> waiting{0};
    std::atomic<pid_t> deaf{0};
    std::thread waiter([&] {
        waiting = ::gettid();
        while (!finish) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread blocking([&] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        // Stored only after the mask is in place: once the test sees the ID, no signal that can be
        // blocked reaches this thread.
        deaf = ::gettid();
        while (!finish) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Both threads must be running and in their final state before the dump starts; 0 stands for
    // not there yet.
    while (waiting == 0 || deaf == 0) {
        std::this_thread::yield();
    }
    TempDir dir;
    const auto path = dir.Path() / "threads.dmp";
    OwnCrash crash;
    DumpStep failed;
    const bool written = WriteDumpFile(path.c_str(), crash.context, ExistingDump::Replace, failed);
    // The threads are ended and joined before the result is asserted. A failing ASSERT returns
    // from the test, and destroying a thread that is still joinable would terminate the whole
    // program.
    finish = true;
    waiter.join();
    blocking.join();
    ASSERT_TRUE(written);

    CoreFile core(path);
    std::vector<pid_t> threads;
    for (const auto& note : core.Notes()) {
        if (note.type == NT_PRSTATUS) {
            const auto* status = reinterpret_cast<const elf_prstatus*>(note.description.data());
            threads.push_back(status->pr_pid);
            if (status->pr_pid == waiting) {
                // The signal belongs to the crashing thread alone; a thread that was only parked
                // for the dump shows 0.
                EXPECT_EQ(status->pr_cursig, 0);
#if defined(__x86_64__)
                EXPECT_TRUE(core.Memory(status->pr_reg[19], 8).has_value()) << "its stack is in the dump";
#endif
            }
        }
    }
    // Guards the front() below, which must not be called on an empty vector.
    ASSERT_FALSE(threads.empty());
    EXPECT_EQ(threads.front(), ::gettid());
    EXPECT_NE(std::find(threads.begin(), threads.end(), waiting.load()), threads.end());
    // The thread that blocks signals must be missing here, though it ran throughout the dump.
    EXPECT_EQ(std::find(threads.begin(), threads.end(), deaf.load()), threads.end());
}

// With the threads' stacks only: each thread's registers and live stack and the module list, but
// neither the heap nor the program's data.
TEST_F(CoreDump, WithThreadStacksOnlyHoldsEachThreadsStackAndRegistersButNotTheHeap)
{
    // Three markers in three kinds of memory: this one on the heap, inData in the program's data
    // and onStack on this thread's stack. Only the last may turn up in the dump.
    const auto onHeap = std::make_unique<std::string>("heap-secret-4f7e21c0b9d3a865");
    static const char inData[] = "a constant of the program's data, not in a stack dump";
    char onStack[] = "stack-marker-8d0c5e7a21f4";
    static const std::string waiterMarker = "waiter-stack-marker-3b9a";
    std::atomic<bool> finish{false};
    std::atomic<pid_t> waiting{0};
    std::atomic<const char*> waiterStack{nullptr};
    std::thread waiter([&] {
        char ownStack[32] = {};
        // Puts the 24 characters into the thread's own frame. The test looks for them at that
        // address, not at that of the shared string they come from.
        waiterMarker.copy(ownStack, waiterMarker.size());
        // The address is stored before the thread ID, and the test waits for the ID, so the
        // address and the bytes behind it are ready once waiting is not 0.
        waiterStack = ownStack;
        waiting = ::gettid();
        while (!finish) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (waiting == 0) {
        std::this_thread::yield();
    }
    TempDir dir;
    const auto path = dir.Path() / "stacks.dmp";
    OwnCrash crash;
    DumpStep failed;
    // The last argument narrows the dump to stacks; the calls without it take the whole memory.
    const bool written = WriteDumpFile(path.c_str(), crash.context, ExistingDump::Replace, failed, DumpMemory::ThreadStacks);
    finish = true;
    waiter.join();
    ASSERT_TRUE(written);
    EXPECT_EQ(FileMode(path), 0600u);

    CoreFile core(path);
    ASSERT_TRUE(core.Valid());
    // Searches every byte of the file, as a check at the string's address alone would miss a copy
    // stored elsewhere.
    EXPECT_EQ(core.Bytes().find(*onHeap), std::string::npos) << "the heap is left out";
    EXPECT_FALSE(core.Memory(reinterpret_cast<std::uintptr_t>(inData), sizeof inData - 1).has_value());
    EXPECT_EQ(core.Memory(reinterpret_cast<std::uintptr_t>(onStack), sizeof onStack - 1), onStack);
    EXPECT_EQ(core.Memory(reinterpret_cast<std::uintptr_t>(waiterStack.load()), waiterMarker.size()), waiterMarker)
        << "the other thread's stack is in";
    std::vector<pid_t> threads;
    for (const auto& note : core.Notes()) {
        if (note.type == NT_PRSTATUS) {
            const auto* status = reinterpret_cast<const elf_prstatus*>(note.description.data());
            threads.push_back(status->pr_pid);
#if defined(__x86_64__)
            // Holds for each thread in the dump, the crashing one included: 64 bytes from its
            // saved stack pointer upwards must be readable.
            EXPECT_TRUE(core.Memory(status->pr_reg[19], 64).has_value()) << "the stack at thread " << status->pr_pid;
#endif
        }
    }
    ASSERT_FALSE(threads.empty());
    EXPECT_EQ(threads.front(), ::gettid());
    EXPECT_NE(std::find(threads.begin(), threads.end(), waiting.load()), threads.end());
    const auto* files = core.FindNote(NT_FILE);
    ASSERT_NE(files, nullptr);
    EXPECT_NE(files->description.find(std::filesystem::canonical("/proc/self/exe").string()), std::string::npos);
    // The loader's module list, by which a debugger finds the shared libraries.
    const auto* loader = &_r_debug;
    // Compares the dump's copy byte for byte with the live structure. Its r_map points to the
    // first entry of the module list, which must be in the dump too, or a debugger could not start
    // along it.
    EXPECT_EQ(core.Memory(reinterpret_cast<std::uintptr_t>(loader), sizeof *loader),
              std::string(reinterpret_cast<const char*>(loader), sizeof *loader));
    EXPECT_TRUE(core.Memory(reinterpret_cast<std::uintptr_t>(loader->r_map), sizeof(link_map)).has_value());
}

TEST_F(CoreDump, FailsWithTheErrorOfAWriteThatCannotBeMade)
{
    OwnCrash crash;
    // A descriptor opened for reading only makes the very first write fail with EBADF, without
    // needing a full disk.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_FALSE(WriteCoreDump(fd, crash.context));
    EXPECT_EQ(errno, EBADF);
    ::close(fd);
}

TEST_F(CrashHandler, AllowsOneRegistrationAtATime)
{
    auto first = CrashHandlerRegistration::Install(&WriteChildDump);
    EXPECT_TRUE(first.Active());
    // The slot is taken while first is active, so a second Install throws; Reset gives it back,
    // and the Install after it succeeds.
    EXPECT_THROW(CrashHandlerRegistration::Install(&WriteChildDump), std::logic_error);
    first.Reset();
    auto second = CrashHandlerRegistration::Install(&WriteChildDump);
    EXPECT_TRUE(second.Active());
}

TEST_F(CrashHandler, RestoresThePreviousHandlers)
{
    struct sigaction before{};
    // With a null new action sigaction only reads the current one, so the checks themselves change
    // nothing.
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &before), 0);
    {
        auto registration = CrashHandlerRegistration::Install(&WriteChildDump);
        struct sigaction during{};
        ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &during), 0);
        // SA_SIGINFO shows that another handler is in place within the block; the end of the block
        // destroys the registration, and the handler from before must be back.
        EXPECT_NE(during.sa_flags & SA_SIGINFO, 0);
    }
    struct sigaction after{};
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Runs the crash in a child with the filter installed; the child's wait status. An alarm ends a
// child that hangs, so a hang shows as an end by SIGALRM.
int CrashInChild(CrashFilter filter, void (*crash)())
{
    // Installed before the fork, so the child inherits the handlers. The parent drops its own
    // registration afterwards, which leaves the child's copy alone.
    auto registration = CrashHandlerRegistration::Install(filter);
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(30);
        // If the crash returns, the child exits with 0, and the callers see an end without a
        // signal.
        crash();
        ::_exit(0);
    }
    registration.Reset();
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return status;
}

// The volatile access keeps the compiler from dropping the write as one without effect.
void WriteNull()
{
    *static_cast<volatile int*>(nullptr) = 1;
}

// Each crash runs in a child: the filter writes the dump, then the signal reaches the default
// action, so the child ends by the very signal of the crash.
TEST_F(CrashHandler, DumpsTheCrashAndLetsTheSignalEndTheProcess)
{
    MORVANE_SKIP_WHERE_WHOLE_MEMORY_IS_LEFT_OUT();
    struct Case {
        const char* name;
        void (*crash)();
        int signal;
    };
    // Covers a bad memory access, abort, an illegal instruction and a signal sent by raise, where
    // no instruction faults at all. The filter has to run for each of them, and the signal has to
    // stay the same.
    const Case cases[] = {
        {"null write", WriteNull, SIGSEGV},
        {"abort", [] { std::abort(); }, SIGABRT},
#if defined(__x86_64__)
        {"trap instruction", [] { __builtin_trap(); }, SIGILL},
#endif
        {"signal sent", [] { ::raise(SIGBUS); }, SIGBUS},
    };
    for (const auto& item : cases) {
        TempDir dir;
        const auto dumpPath = dir.Path() / "child.dmp";
        // The last byte of the array is never written and stays 0, so the path is always
        // terminated. strncpy fills the rest with zeros, so nothing of a longer path from an
        // earlier case is left.
        std::strncpy(childDumpPath, dumpPath.c_str(), sizeof childDumpPath - 1);
        const int status = CrashInChild(&WriteChildDump, item.crash);
        ASSERT_TRUE(WIFSIGNALED(status)) << item.name;
        EXPECT_EQ(WTERMSIG(status), item.signal) << item.name;
        CoreFile core(dumpPath);
        ASSERT_TRUE(core.Valid()) << item.name;
        EXPECT_EQ(core.Header().e_type, ET_CORE) << item.name;
        const elf_prstatus* prstatus = ProcessStatus(core);
        ASSERT_NE(prstatus, nullptr) << item.name;
        // The dump must name the same signal as the wait status: the one is recorded by the
        // filter, the other by the kernel.
        EXPECT_EQ(prstatus->pr_cursig, item.signal) << item.name;
        EXPECT_EQ(FileMode(dumpPath), 0600u) << item.name;
    }
}

// A filter that crashes must not run again, nor loop: the process ends by the filter's fault.
TEST_F(CrashHandler, ACrashInsideTheFilterEndsTheProcess)
{
    const std::pair<const char*, void (*)()> crashes[] = {{"null write", WriteNull}, {"abort", [] { std::abort(); }}};
    for (const auto& [name, crash] : crashes) {
        // For the abort case the first signal is SIGABRT, yet the child must end by SIGSEGV, the
        // fault raised inside the filter. A filter run again and again would end by the alarm's
        // SIGALRM instead.
        const int status = CrashInChild([](const CrashContext&) noexcept { WriteNull(); }, crash);
        ASSERT_TRUE(WIFSIGNALED(status)) << name;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV) << name;
    }
}

// Where a slow filter of the crashing child says when it starts and ends.
int filterReportFd = -1;

void SlowDumpFilter(const CrashContext& context) noexcept
{
    SignalSafeText<64> line;
    line.Append("enter ").AppendSigned(context.threadId).Append('\n');
    WriteAll(filterReportFd, line.View());
    // 300 ms, while the second thread crashes after about 100 ms: its crash falls into this pause,
    // with the filter still running.
    const timespec pause{0, 300 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    WriteChildDump(context);
    line.Clear();
    line.Append("leave ").AppendSigned(context.threadId).Append('\n');
    WriteAll(filterReportFd, line.View());
}

// A second thread that crashes while the first one's dump is written waits for it: dumps never
// overlap, and the file holds a whole dump of the first crash.
TEST_F(CrashHandler, ASecondCrashWaitsForTheDumpOfTheFirst)
{
    MORVANE_SKIP_WHERE_WHOLE_MEMORY_IS_LEFT_OUT();
    TempDir dir;
    const auto dumpPath = dir.Path() / "child.dmp";
    std::strncpy(childDumpPath, dumpPath.c_str(), sizeof childDumpPath - 1);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Set before the fork inside CrashInChild, so the child's filter finds the pipe's write end
    // under the same number.
    filterReportFd = report[1];
    // The child's main thread crashes at once and the detached one some 100 ms later. The test
    // does not rely on that order but takes the first thread from the report.
    const int status = CrashInChild(&SlowDumpFilter, [] {
        std::thread([] {
            const timespec pause{0, 100 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
            WriteNull();
        }).detach();
        WriteNull();
    });
    ::close(report[1]);
    std::string lines;
    char buffer[256];
    // The child has ended and this process has closed its own write end, so read returns 0 after
    // the last line instead of waiting. Reading this late works because the few short lines fit
    // into the pipe's buffer.
    for (ssize_t count; (count = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        lines.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(report[0]);

    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::istringstream stream(lines);
    std::string word;
    long firstThread = 0;
    // With a first thread 41 the report has to begin with enter 41, leave 41. An enter 42 in
    // between would be read into next and fail the check there.
    stream >> word >> firstThread;
    ASSERT_EQ(word, "enter") << lines;
    std::string next;
    long thread = 0;
    stream >> next >> thread;
    EXPECT_EQ(next, "leave") << "the second crash entered a running filter:\n" << lines;
    EXPECT_EQ(thread, firstThread) << lines;

    CoreFile core(dumpPath);
    const elf_prstatus* prstatus = ProcessStatus(core);
    ASSERT_NE(prstatus, nullptr);
    // The file must still hold the first crash, so a second one may not have replaced it with a
    // dump of its own.
    EXPECT_EQ(prstatus->pr_pid, firstThread);
}

}  // namespace CrashDumpTests
