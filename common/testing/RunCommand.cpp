/*
 * Starts a program with posix_spawnp, its output led into pipes, reads those pipes to their end
 * and only then collects the exit status. Both public functions go through one runner and differ
 * in whether standard error is captured and whether an input file can be given. A program that
 * cannot be started is no exception: the result keeps its exit code of -1 and empty texts.
 */
#include "common/testing/RunCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

extern char** environ;

namespace Morvane::Testing {

namespace {

// Owns both ends of a pipe. Close-on-exec keeps the original descriptors out of the program, which
// gets only the copies made by dup2. A closed end is set to -1, so the destructor does not close
// it twice.
struct Pipe {
    Pipe()
    {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
    }
    ~Pipe()
    {
        CloseReadEnd();
        CloseWriteEnd();
    }
    void CloseReadEnd()
    {
        if (fds[0] >= 0) {
            ::close(fds[0]);
            fds[0] = -1;
        }
    }
    void CloseWriteEnd()
    {
        if (fds[1] >= 0) {
            ::close(fds[1]);
            fds[1] = -1;
        }
    }
    int fds[2] = {-1, -1};
};

// Reads every pipe to its end, each into its text.
void ReadAll(std::vector<std::pair<Pipe*, std::string*>> sources)
{
    char buffer[4096];
    // Waits on all open pipes at once: reading one to its end first could hang, with the program
    // blocked on writing to the other once that is full.
    while (!sources.empty()) {
        std::vector<pollfd> polled;
        for (const auto& source : sources) {
            polled.push_back({source.first->fds[0], POLLIN, 0});
        }
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Goes backwards so that erasing a source leaves the indexes still to be visited matching
        // between the two vectors.
        for (std::size_t i = polled.size(); i-- > 0;) {
            // A writer that has gone may show only as a hang-up without data, so any event leads
            // to a read, which then returns 0 and closes the pipe.
            if (polled[i].revents == 0) {
                continue;
            }
            const ssize_t count = ::read(polled[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sources[i].second->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                sources[i].first->CloseReadEnd();
                sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

CommandResult Run(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& input,
                  bool captureErrors)
{
    Pipe out;
    Pipe errors;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file is opened in the child, so one that cannot be opened makes the spawn fail, with the
    // same result as a missing program.
    posix_spawn_file_actions_addopen(&actions, 0, input ? input->c_str() : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    if (captureErrors) {
        posix_spawn_file_actions_adddup2(&actions, errors.fds[1], 2);
    }

    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must be closed before reading, or the pipes would never come to
    // their end.
    out.CloseWriteEnd();
    errors.CloseWriteEnd();

    CommandResult result;
    if (spawned != 0) {
        return result;
    }
    if (captureErrors) {
        ReadAll({{&out, &result.output}, {&errors, &result.errors}});
    } else {
        ReadAll({{&out, &result.output}});
    }
    // Waiting comes after reading, because a program blocked on a full pipe would not end.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& input)
{
    return Run(argv, input, false);
}

CommandResult RunCommandCapturingErrors(const std::vector<std::string>& argv)
{
    return Run(argv, std::nullopt, true);
}

}  // namespace Morvane::Testing
