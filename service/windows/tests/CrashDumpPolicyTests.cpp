/*
 * Crashes a separate program on purpose and checks what is left behind: the core file with its
 * mode and contents, and the messages in the program's output and log. Each run works on a copy of
 * the program in a temporary folder; Crash forks, executes the copy with the kind of crash and a
 * log folder, waits for its end and gathers the wait status and both texts in a CrashRun. The
 * crash has to happen in a child, since it ends the process. The last test needs no crash: it
 * creates and destroys the policy in the test process and reads its messages.
 */
#include "service/windows/ServiceFullMemoryCrashDumpPolicy.h"

#include "common/testing/CoreFile.h"
#include "common/testing/DumpWritingTest.h"
#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedTmpfs.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>

#include <elf.h>
#include <fcntl.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Morvane::Testing::CoreFile;
using Morvane::Testing::ReadFileText;
using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::ScopedTmpfs;
using Morvane::Testing::TempDir;

namespace CrashDumpPolicyTests {

class CrashDumpPolicy : public ::testing::Test {};

// A copy of the crashing program in a folder of its own: the dump goes beside the program.
std::filesystem::path CopyCrashingProgram(const std::filesystem::path& folder)
{
    const auto program = folder / "crashing_service_program";
    std::filesystem::copy_file(MORVANE_CRASHING_PROGRAM, program);
    // Set outright, so that the copy can be executed whatever the mode of the built program.
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    return program;
}

struct CrashRun {
    // The raw value from waitpid, to be taken apart with the W... macros as EndedBy does; it is
    // not an exit code.
    int waitStatus = 0;
    std::string output;  // both of the program's streams
    std::string log;     // its log file
};

// Runs the program to its crash, with its output and its log folder in the work folder (by
// default, beside the program).
CrashRun Crash(const std::filesystem::path& program, const char* how, std::filesystem::path work = {})
{
    // A separate work folder is needed when the program's own folder cannot be written, as the
    // output and the log could not be created there.
    const auto folder = work.empty() ? program.parent_path() : work;
    const auto logFolder = folder / "logs";
    const auto output = folder / "output.txt";
    const pid_t child = ::fork();
    if (child == 0) {
        // The child uses only paths built before the fork and then replaces itself. The alarm
        // survives execl, so a program that hangs is ended by SIGALRM after 60 seconds. If execl
        // fails, the child exits with 127. EndedBy refuses both, as neither is the expected
        // signal.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::alarm(60);
        ::execl(program.c_str(), program.c_str(), how, logFolder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    CrashRun run;
    // The files are read only after the child has ended, when nothing more can be written to them.
    EXPECT_EQ(::waitpid(child, &run.waitStatus, 0), child);
    run.output = ReadFileText(output);
    run.log = ReadFileText(logFolder / "crash_0.log");
    return run;
}

::testing::AssertionResult EndedBy(int waitStatus, int signal)
{
    // WTERMSIG has a meaning only when WIFSIGNALED holds, so the order of the two tests matters.
    if (WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == signal) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "wait status " << waitStatus << ", not an end by signal " << signal;
}

// The log's lines in order, each without its time and thread and with \n for its CR LF: "[info]: ...\n".
std::string LogMessages(const std::string& log)
{
    std::istringstream lines(log);
    std::string messages;
    for (std::string line; std::getline(lines, line);) {
        // getline removes the \n but leaves the \r of a CR LF.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Cuts at the first " [" and drops the space, so "x [info]: done" becomes "[info]: done".
        // A line without that mark is left out.
        if (const auto severity = line.find(" ["); severity != std::string::npos) {
            messages += line.substr(severity + 1) + "\n";
        }
    }
    return messages;
}

TEST_F(CrashDumpPolicy, ACrashLeavesACoreWithTheProcessMemoryBesideTheProgramForItsOwnerOnly)
{
    MORVANE_SKIP_WHERE_WHOLE_MEMORY_IS_LEFT_OUT();
    // The program must still end by the signal that started the dump, so that its parent sees the
    // real cause.
    const std::pair<const char*, int> cases[] = {{"segv", SIGSEGV}, {"abort", SIGABRT}};
    for (const auto& [how, signal] : cases) {
        TempDir dir;
        const auto program = CopyCrashingProgram(dir.Path());
        const auto run = Crash(program, how);
        EXPECT_TRUE(EndedBy(run.waitStatus, signal)) << how;

        const auto dump = dir.Path() / "crashing_service_program.dmp";
        struct stat status{};
        ASSERT_EQ(::stat(dump.c_str(), &status), 0) << how;
        // The mask removes the file type from st_mode but keeps the set-id and sticky bits, so
        // these must be clear as well.
        EXPECT_EQ(status.st_mode & 07777, 0600u) << how;
        // Searched as one block, so the three lines must follow each other with nothing in
        // between.
        const std::string lines = "Unhandled exception occured. Starting crash dump collection...\n"
                                  "Crash dump collected at \"" + dump.native() + "\"\n"
                                  "Successfully collected crash dump.\n";
        EXPECT_NE(run.output.find(lines), std::string::npos) << run.output;
        EXPECT_NE(LogMessages(run.log).find("[info]: Unhandled exception occured. Starting crash dump collection...\n"
                                            "[info]: Crash dump collected at \"" + dump.native() + "\"\n"
                                            "[info]: Successfully collected crash dump.\n"),
                  std::string::npos)
            << run.log;

        CoreFile core(dump);
        ASSERT_TRUE(core.Valid()) << how;
        EXPECT_EQ(core.Header().e_type, ET_CORE) << how;
        const auto* note = core.FindNote(NT_PRSTATUS);
        ASSERT_NE(note, nullptr) << how;
        // The signal recorded in the core must be the crash's own, not one raised while the dump
        // was being made.
        EXPECT_EQ(reinterpret_cast<const elf_prstatus*>(note->description.data())->pr_cursig, signal) << how;
        EXPECT_NE(core.Bytes().find("heap-secret-59d1c0aa"), std::string::npos) << how << ": the heap is in the dump";
        // The four entries are the program, its dump, output.txt and the logs folder; the iterator
        // does not descend, so the log file inside is not counted.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 4) << "no temporary file is left";
    }
}

TEST_F(CrashDumpPolicy, ASecondCrashReplacesTheFirstDump)
{
    MORVANE_SKIP_WHERE_WHOLE_MEMORY_IS_LEFT_OUT();
    TempDir dir;
    const auto program = CopyCrashingProgram(dir.Path());
    const auto dump = dir.Path() / "crashing_service_program.dmp";
    ASSERT_TRUE(EndedBy(Crash(program, "segv").waitStatus, SIGSEGV));
    struct stat first{};
    ASSERT_EQ(::stat(dump.c_str(), &first), 0);
    ASSERT_TRUE(EndedBy(Crash(program, "abort").waitStatus, SIGABRT));
    struct stat second{};
    ASSERT_EQ(::stat(dump.c_str(), &second), 0);
    // Writing over the old dump in place would keep its inode number, so a different one shows
    // that a new file took the name.
    EXPECT_NE(first.st_ino, second.st_ino);
    CoreFile core(dump);
    const auto* note = core.FindNote(NT_PRSTATUS);
    ASSERT_NE(note, nullptr);
    // The signal tells the two dumps apart: the first crash would have left SIGSEGV here.
    EXPECT_EQ(reinterpret_cast<const elf_prstatus*>(note->description.data())->pr_cursig, SIGABRT);
}

TEST_F(CrashDumpPolicy, ADumpThatCannotBeCreatedIsReportedWithItsError)
{
    struct Case {
        const char* name;
        // Makes the program's folder with the program in it, so that its dump cannot be made;
        // false when this machine cannot.
        bool (*prepare)(const std::filesystem::path& folder, std::optional<ScopedTmpfs>& mount);
    };
    const Case cases[] = {
        {"a folder has the dump's name",
         [](const std::filesystem::path& folder, std::optional<ScopedTmpfs>&) {
             // The name is taken by a folder, which a file cannot replace. This works for root
             // too, and no mount is used, so the optional stays empty; the loop below relies on
             // that to choose the error and the tidying.
             std::filesystem::create_directory(folder);
             CopyCrashingProgram(folder);
             return std::filesystem::create_directory(folder / "crashing_service_program.dmp");
         }},
        {"the program's folder cannot be written",
         [](const std::filesystem::path& folder, std::optional<ScopedTmpfs>& mount) {
             std::filesystem::create_directory(folder);
             if (::geteuid() != 0) {
                 CopyCrashingProgram(folder);
                 // The write permission goes last, after the copy is in place. Mode 0500 still
                 // lets the owner enter the folder and start the program.
                 std::filesystem::permissions(folder, std::filesystem::perms(0500));
                 return true;
             }
             // Root writes into a folder whatever its mode, but not onto a read-only file system.
             mount.emplace(folder, "64m");
             if (!mount->Mounted()) {
                 return false;
             }
             // The copy comes after the mount, which hides whatever the folder held before, and
             // ahead of the switch to read-only, after which nothing could be copied.
             CopyCrashingProgram(folder);
             return mount->MakeReadOnly();
         }},
    };
    for (const auto& item : cases) {
        TempDir dir;
        const auto folder = dir.Path() / "program";
        // Declared after the TempDir and so destroyed before it: the mount ends before the folder
        // that holds its mount point.
        std::optional<ScopedTmpfs> mount;
        if (!item.prepare(folder, mount)) {
            // Skipping leaves the whole test, not just this case, so the case that needs a mount
            // stands last.
            GTEST_SKIP() << item.name << ": a read-only tmpfs cannot be mounted here";
        }
        const auto run = Crash(folder / "crashing_service_program", "segv", dir.Path());
        if (!mount) {
            // Gives the owner write permission back so that the TempDir can empty the folder. On
            // the read-only mount this call would fail and throw.
            std::filesystem::permissions(folder, std::filesystem::perms(0700));
        }
        // A failed dump must not change how the program ends.
        EXPECT_TRUE(EndedBy(run.waitStatus, SIGSEGV)) << item.name;
        const char* error = mount ? "(19)" : "(5)";  // a read-only file system is write-protected
        EXPECT_NE(run.output.find("Failed to collect crash dump: CreateFileW failed with error " + std::string(error) + "\n"),
                  std::string::npos)
            << item.name << ": " << run.output;
        EXPECT_NE(LogMessages(run.log).find("[error]: Failed to collect crash dump: CreateFileW failed with error " +
                                            std::string(error) + "\n"),
                  std::string::npos)
            << item.name << ": " << run.log;
        EXPECT_EQ(run.output.find("Successfully collected crash dump."), std::string::npos) << item.name;
        // Asks for a regular file rather than for existence, since in the first case a folder has
        // this name.
        EXPECT_FALSE(std::filesystem::is_regular_file(folder / "crashing_service_program.dmp")) << item.name;
    }
}

TEST_F(CrashDumpPolicy, SaysWhenItIsSwitchedOnAndOff)
{
    ScopedLogCapture log;
    {
        // The inner scope ends the policy's life while the log capture goes on, so the second
        // message comes from the destructor.
        Morvane::Dravik::Tervalis::ServiceFullMemoryCrashDumpPolicy policy;
        EXPECT_EQ(log.Messages(), std::vector<std::string>{"Enabled mini dump with full memory crash collector."});
    }
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Enabled mini dump with full memory crash collector.",
                                                        "Disabled mini dump with full memory crash collector."}));
}

}  // namespace CrashDumpPolicyTests
