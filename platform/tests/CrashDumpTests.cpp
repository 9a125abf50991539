#include "platform/crash/CrashDumpWriter.h"
#include "platform/crash/CrashHandler.h"
#include "platform/crash/SignalSafeText.h"

#include "common/testing/FileText.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

using namespace Morvane::Platform::Crash;
using Morvane::Testing::ReadFileText;
using Morvane::Testing::TempDir;

namespace {

unsigned FileMode(const std::filesystem::path& path)
{
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Where the filter of a crashing child writes its dump; set before fork.
char childDumpPath[4096];

void WriteChildDump(const CrashContext& context) noexcept
{
    const int fd = CreateDumpFile(childDumpPath);
    if (fd >= 0) {
        WriteDumpContents(fd, context);
        ::close(fd);
    }
}

}  // namespace

TEST(SignalSafeText, FormatsNumbersAndQuotesWithoutAllocating)
{
    SignalSafeText<128> text;
    text.AppendDecimal(0).Append(' ').AppendDecimal(18446744073709551615ull).Append(' ').AppendSigned(-42);
    text.Append(' ').AppendHex(0xC0000374, 8).Append(' ').AppendHex(0x1F, 2);
    EXPECT_EQ(text.View(), "0 18446744073709551615 -42 0xC0000374 0x1F");

    SignalSafeText<64> quoted;
    quoted.AppendQuoted("C:\\a \"b\" & c\nd");
    EXPECT_EQ(quoted.View(), "\"C:\\a &\"b&\" && c?d\"");
}

TEST(SignalSafeText, CutsOffAtItsCapacity)
{
    SignalSafeText<4> text;
    text.Append("abcdef");
    EXPECT_EQ(text.View(), "abcd");
    EXPECT_TRUE(text.Truncated());
    EXPECT_EQ(std::strlen(text.CString()), 4u);
}

TEST(CrashDumpPath, IsTheProgramStemWithDmpInTheProgramFolder)
{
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
    MakeDumpPath("/opt/Vardeno Control/service.exe", dump, DumpName::AppendExtension);
    EXPECT_EQ(dump.View(), "/opt/Vardeno Control/service.exe.dmp");
}

TEST(CrashDumpFile, AKeptDumpIsNeverOverwritten)
{
    TempDir dir;
    const auto path = dir.Path() / "service.exe.dmp";
    const int first = CreateDumpFile(path.c_str(), ExistingDump::Keep);
    ASSERT_GE(first, 0);
    ASSERT_EQ(::write(first, "first", 5), 5);
    ::close(first);
    EXPECT_EQ(FileMode(path), 0600u);
    errno = 0;
    EXPECT_EQ(CreateDumpFile(path.c_str(), ExistingDump::Keep), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFileText(path), "first");
}

TEST(CrashDumpPath, ReadsThisProgram)
{
    SignalSafeText<4096> path;
    ASSERT_TRUE(ReadExecutablePath(path));
    EXPECT_EQ(std::filesystem::path(std::string(path.View())), std::filesystem::canonical("/proc/self/exe"));
}

TEST(CrashDumpFile, IsCreatedOrReplacedForTheOwnerOnly)
{
    TempDir dir;
    const auto fresh = dir.Path() / "fresh.dmp";
    const int first = CreateDumpFile(fresh.c_str());
    ASSERT_GE(first, 0);
    ::close(first);
    EXPECT_EQ(FileMode(fresh), 0600u);

    const auto old = dir.Path() / "old.dmp";
    std::ofstream(old) << "an older and longer dump";
    std::filesystem::permissions(old, std::filesystem::perms(0644));
    const int second = CreateDumpFile(old.c_str());
    ASSERT_GE(second, 0);
    ASSERT_EQ(::write(second, "new", 3), 3);
    ::close(second);
    EXPECT_EQ(FileMode(old), 0600u);
    EXPECT_EQ(ReadFileText(old), "new");
}

TEST(CrashDumpFile, RefusesPlantedLinksAndSpecialFiles)
{
    TempDir dir;
    const auto target = dir.Path() / "target";
    std::ofstream(target) << "keep";
    const auto link = dir.Path() / "link.dmp";
    std::filesystem::create_symlink(target, link);
    const auto fifo = dir.Path() / "fifo.dmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = dir.Path() / "folder.dmp";
    std::filesystem::create_directory(folder);

    for (const auto& path : {link, fifo, folder}) {
        errno = 0;
        EXPECT_EQ(CreateDumpFile(path.c_str()), -1) << path;
        EXPECT_NE(errno, 0) << path;
    }
    EXPECT_EQ(ReadFileText(target), "keep");
}

TEST(CrashDumpContents, HoldRegistersBacktraceAndMapButNoMemory)
{
    TempDir dir;
    const auto path = dir.Path() / "contents.dmp";
    // A value that lives on the heap only: the dump must not copy it.
    auto secret = std::make_unique<std::string>("heap-secret-6b1f0e2d9c8a");
    ucontext_t machine{};
    ASSERT_EQ(::getcontext(&machine), 0);
    CrashContext context;
    context.signal = SIGSEGV;
    context.signalCode = SEGV_MAPERR;
    context.faultAddress = reinterpret_cast<void*>(0x10);
    context.processId = ::getpid();
    context.threadId = ::gettid();
    context.machineContext = &machine;

    const int fd = CreateDumpFile(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WriteDumpContents(fd, context));
    ::close(fd);

    const std::string dump = ReadFileText(path);
    for (const char* part : {"signal 11 SIGSEGV", "fault address 0x0000000000000010", "\nregisters:\n", "\nbacktrace:\n",
                             "\nmemory map:\n", "[stack]"}) {
        EXPECT_NE(dump.find(part), std::string::npos) << part;
    }
    EXPECT_NE(dump.find("thread " + std::to_string(::gettid())), std::string::npos);
    EXPECT_EQ(dump.find(*secret), std::string::npos);
}

TEST(CrashDumpContents, FailWithTheErrorOfAWriteThatCannotBeMade)
{
    CrashContext context;
    context.signal = SIGABRT;
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_FALSE(WriteDumpContents(fd, context));
    EXPECT_EQ(errno, EBADF);
    ::close(fd);
}

TEST(CrashHandler, AllowsOneRegistrationAtATime)
{
    auto first = CrashHandlerRegistration::Install(&WriteChildDump);
    EXPECT_TRUE(first.Active());
    EXPECT_THROW(CrashHandlerRegistration::Install(&WriteChildDump), std::logic_error);
    first.Reset();
    auto second = CrashHandlerRegistration::Install(&WriteChildDump);
    EXPECT_TRUE(second.Active());
}

TEST(CrashHandler, RestoresThePreviousHandlers)
{
    struct sigaction before{};
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &before), 0);
    {
        auto registration = CrashHandlerRegistration::Install(&WriteChildDump);
        struct sigaction during{};
        ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &during), 0);
        EXPECT_NE(during.sa_flags & SA_SIGINFO, 0);
    }
    struct sigaction after{};
    ASSERT_EQ(::sigaction(SIGSEGV, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Each crash runs in a child: the filter writes the dump, then the signal reaches the default
// action, so the child ends by the very signal of the crash.
TEST(CrashHandler, DumpsTheCrashAndLetsTheSignalEndTheProcess)
{
    struct Case {
        const char* name;
        void (*crash)();
        int signal;
    };
    const Case cases[] = {
        {"null write", [] { *static_cast<volatile int*>(nullptr) = 1; }, SIGSEGV},
        {"abort", [] { std::abort(); }, SIGABRT},
#if defined(__x86_64__)
        {"trap instruction", [] { __builtin_trap(); }, SIGILL},
#endif
        {"signal sent", [] { ::raise(SIGBUS); }, SIGBUS},
    };
    for (const auto& item : cases) {
        TempDir dir;
        const auto dumpPath = dir.Path() / "child.dmp";
        std::strncpy(childDumpPath, dumpPath.c_str(), sizeof childDumpPath - 1);
        auto registration = CrashHandlerRegistration::Install(&WriteChildDump);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            item.crash();
            ::_exit(0);
        }
        registration.Reset();
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << item.name;
        EXPECT_EQ(WTERMSIG(status), item.signal) << item.name;
        const std::string dump = ReadFileText(dumpPath);
        EXPECT_NE(dump.find("signal " + std::to_string(item.signal)), std::string::npos) << item.name;
        EXPECT_NE(dump.find("\nmemory map:\n"), std::string::npos) << item.name;
        EXPECT_EQ(FileMode(dumpPath), 0600u) << item.name;
    }
}
