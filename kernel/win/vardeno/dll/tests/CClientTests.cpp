// A C program loads the library, resolves its functions and runs a whole client session against
// the driver stand-in run here; this test plays the process that changes files.

#include "common/testing/FileText.h"
#include "common/testing/ScopedMachineRoot.h"
#include "platform/process/DriverProcessId.h"
#include "kernel/win/vardeno/sim/DriverStandIn.h"
#include "platform/fs/PathMapping.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn, which takes the environment explicitly, so that the client inherits the
// test's own.
extern char** environ;

namespace {

namespace Sim = Morvane::Platform::DriverSim;
namespace Fs = Morvane::Platform::Fs;

// The C client as a child process, talking over its standard input and output.
class ClientProcess {
public:
    // Builds two pipes, one for each direction, and starts the client with its standard input and
    // output on their far ends; standard error stays shared with the test, so the client's
    // messages show up in the test's output.
    ClientProcess()
    {
        int toChild[2];
        int fromChild[2];
        // Close-on-exec keeps the original descriptors out of the client, while the copies made by
        // dup2 stay open. Otherwise the client would hold a write end of its own input and never
        // see it end.
        EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        // Writable arrays, because posix_spawn takes its arguments as char* and string literals
        // are const. The library's path reaches the client as argv[1].
        char program[] = VARDENO_C_CLIENT;
        char library[] = VARDENO_DRIVER_API_LIBRARY;
        char* arguments[] = {program, library, nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program, &actions, nullptr, arguments, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        // With the client's two ends closed here, reading output_ reaches its end once the client
        // has gone, instead of blocking.
        input_ = ::fdopen(toChild[1], "w");
        output_ = ::fdopen(fromChild[0], "r");
    }
    ~ClientProcess()
    {
        // Null once Wait has closed it, so the stream is not closed twice.
        if (input_ != nullptr) {
            std::fclose(input_);
        }
        std::fclose(output_);
        // Reached with a pid only when Wait was not called, for example after a failed ASSERT. The
        // check also matters because kill with pid 0 would signal the test's whole process group.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The next line the client writes; empty at its end.
    std::string ReadLine()
    {
        // A line longer than 1023 characters comes back in pieces over several calls.
        char line[1024];
        if (std::fgets(line, sizeof(line), output_) == nullptr) {
            return {};
        }
        std::string text(line);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
    }

    void WriteLine(const std::string& line)
    {
        std::fputs((line + "\n").c_str(), input_);
        // A stream on a pipe is fully buffered: without the flush the line would stay here while
        // both sides wait for each other.
        std::fflush(input_);
    }

    // The exit status once the client has ended (-1 when it did not end normally).
    int Wait()
    {
        // Ends the client's input before waiting, so a client still reading sees the end. Call it
        // once, after the last WriteLine.
        std::fclose(input_);
        input_ = nullptr;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Tells the destructor that the process is already collected, as its pid may be reused.
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = 0;
    std::FILE* input_ = nullptr;
    std::FILE* output_ = nullptr;
};

using Morvane::Testing::ReadFileText;

TEST(CClient, RunsAWholeSessionAndRestoresTheFilesAProcessChanged)
{
    Morvane::Testing::ScopedMachineRoot root;
    const std::filesystem::path data = root.Path() / "drives" / "C" / "Data";
    std::filesystem::create_directories(data);
    const std::wstring files[] = {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt", L"C:\\Data\\c.txt"};
    std::vector<std::string> originals;
    for (int i = 0; i < 3; ++i) {
        // Text and length differ for each file (5026, 5027 and 5028 bytes), so contents restored
        // to the wrong file would be noticed.
        originals.push_back("original content of file " + std::to_string(i) + std::string(5000 + i, 'x'));
        std::ofstream(*Fs::ToNativePath(files[i]), std::ios::binary) << originals.back();
    }

    Sim::DriverStandIn driver;
    ASSERT_EQ(driver.Start(), 0u);
    ClientProcess client;
    // Blocks until the client reports, so the session checks below do not race with its setup.
    const std::string ready = client.ReadLine();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;

    // The session as the client set it up; the storage defaults applied by the library.
    const auto sessions = driver.Filter().Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    // Refers into the local list, which keeps snapshotFolder readable for the last check, after
    // the driver's own list has become empty.
    const Sim::SessionView& session = sessions.front();
    EXPECT_EQ(session.state, Sim::SessionState::Started);
    // Skips the six characters of "ready ", so "ready 4711" gives process id 4711.
    EXPECT_EQ(session.connection->processId, std::stoull(ready.substr(6)));
    EXPECT_EQ(session.parameters.storageSize, 3072u);
    EXPECT_EQ(session.parameters.maxFiles, 1000u);
    EXPECT_EQ(session.parameters.maxFileSize, 307u);
    EXPECT_EQ(session.features, 0x7u);
    EXPECT_EQ(session.stackTraceMode, 1u);
    ASSERT_EQ(session.fileMasks.size(), 1u);
    EXPECT_EQ(session.fileMasks.begin()->mask, u"*.txt");
    EXPECT_EQ(session.fileMasks.begin()->rangeSize, 4096u);
    EXPECT_EQ(session.fileItems.size(), 2u);
    ASSERT_EQ(session.registryItems.size(), 1u);
    EXPECT_EQ(session.registryItems[0].keyMask, u"\\REGISTRY\\MACHINE\\SOFTWARE\\MORVANE");
    ASSERT_EQ(session.processItems.size(), 1u);
    EXPECT_EQ(session.processItems[0].softwareCategory, 1u);
    EXPECT_EQ(driver.Filter().ImageTrustStatus(L"C:\\Program Files\\Morvane\\service.exe"), 1u);

    // This test changes the three files as a process.
    const auto self = Sim::Actor::Process(Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(::getpid())).value());
    // Shorter than the files: each write replaces the first 64 bytes, and in a.txt the other 4962
    // stay as they were.
    const std::string cipher(64, '\x5A');
    for (const auto& file : files) {
        const Sim::ActivityResult result =
            driver.Filter().WriteFile(self, file, 0, std::as_bytes(std::span(cipher.data(), cipher.size())));
        EXPECT_EQ(result.status, 0u);
        EXPECT_EQ(result.notified, 1u);
        // Proves that the change reached the disk; without it, the comparison with the originals
        // at the end would also pass if nothing had ever been written.
        EXPECT_EQ(ReadFileText(*Fs::ToNativePath(file)).substr(0, 64), cipher);
    }
    // Names this process to the client, which waits for the line before it lists the changed
    // files.
    client.WriteLine("changed " + std::to_string(self.id));

    std::vector<std::string> listed;
    // An empty line and the end of the output look the same to ReadLine, so either ends the list.
    for (std::string line = client.ReadLine(); !line.empty(); line = client.ReadLine()) {
        listed.push_back(line);
    }
    // Waiting comes before the file checks: once the client has exited, its restoring is over.
    EXPECT_EQ(client.Wait(), 0) << "failed checks of the C client (see its standard error)";
    // Compares the order too: the files must be listed as a, b, c, each once.
    EXPECT_EQ(listed,
              (std::vector<std::string>{"file C:\\Data\\a.txt", "file C:\\Data\\b.txt", "file C:\\Data\\c.txt"}));

    // Restored byte for byte, and nothing left of the session or its snapshots.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ReadFileText(*Fs::ToNativePath(files[i])), originals[i]) << i;
    }
    EXPECT_TRUE(driver.Filter().Sessions().empty());
    EXPECT_FALSE(std::filesystem::exists(*Fs::ToNativePath(session.snapshotFolder)));
}

}  // namespace
