#pragma once

// The stand-in's own program as a scenario process ("vardeno_driver_sim scenario-process"): a
// small process that obeys the stand-in over a socket pair (descriptor 3 in the helper), so that
// a scenario's processes have real children and real threads. It starts a program as its own
// child when asked (so that the child's parent is this process, not the stand-in), starts
// threads that only wait (or, busy, spin), and ends when the stand-in closes its end.
//
// Requests and answers are one JSON object per message (a SOCK_SEQPACKET pair):
//   {"start":{"program":"/abs/path","arguments":[...]}}   [+ the child's own control socket]
//       -> {"pid":N}                                        [+ a pidfd of the child]
//   {"threads":N[,"busy":true]}  -> {"threads":[tid, ...]}
//   failures       -> {"error":"..."}
//
//   // stand-in side
//   HelperChannel channel(std::move(socket));
//   auto answer = channel.StartChild("/usr/bin/sleep", {"3600"}, std::nullopt);

#include "platform/fs/FileDescriptor.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace Morvane::Platform::DriverSim::Scenario {

// The command line word that makes the program a scenario process, and the descriptor its
// control socket is on.
inline constexpr const char* kScenarioProcessMode = "scenario-process";
inline constexpr int kScenarioProcessControlFd = 3;

// The helper's main loop; its exit code.
int RunScenarioProcessHelper();

// The stand-in's end of one helper's control socket. StepFailure when the helper refuses, does
// not answer in time or has ended.
class HelperChannel {
public:
    explicit HelperChannel(FileDescriptor socket) : socket_(std::move(socket)) {}

    struct Child {
        pid_t pid = 0;
        FileDescriptor pidfd;
    };
    // Has the helper start the program as its child; control: the child's own control socket
    // when the child is a helper too.
    Child StartChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                     std::optional<int> control);
    // Has the helper start count more threads, spinning when busy; their ids.
    std::vector<std::uint32_t> StartThreads(std::uint32_t count, bool busy = false);

private:
    FileDescriptor socket_;
};

// A connected SOCK_SEQPACKET pair, both ends close-on-exec: {stand-in's end, helper's end}.
std::pair<FileDescriptor, FileDescriptor> MakeControlPair();

}  // namespace Morvane::Platform::DriverSim::Scenario
