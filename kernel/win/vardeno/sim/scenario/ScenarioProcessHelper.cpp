/*
 * Implements both ends of a small request protocol through which one process has another start
 * programs and threads for it. A request or an answer is one JSON object in one socket message,
 * with at most one descriptor attached. RunScenarioProcessHelper serves: it reads a request, acts
 * on it and answers before it reads the next, while a reaper thread collects children that have
 * ended. HelperChannel asks, and turns an error answer, silence or a closed socket into
 * StepFailure. The serving loop and the reaper share the set of live children under one lock, and
 * what is left in it is killed when the socket closes.
 */
#include "kernel/win/vardeno/sim/scenario/ScenarioProcessHelper.h"

#include "kernel/win/vardeno/sim/scenario/ProgramSpawn.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioPath.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

using nlohmann::json;

// Size of the receive buffer, 65,536 bytes. A longer message is cut to this length on arrival, and
// an object cut short no longer parses as JSON.
inline constexpr std::size_t kMaxMessage = 1 << 16;
// StartThreads spells this number out in its error text, so the two must change together.
inline constexpr std::uint32_t kMaxThreadsPerRequest = 256;

// Sends the JSON text with at most one descriptor attached; false when the peer is gone.
bool SendMessage(int socket, const json& message, std::optional<int> fd)
{
    // Without the replace handler, dump would throw on a string that is not valid UTF-8; with it,
    // the bad bytes go out as U+FFFD.
    const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    iovec part{const_cast<char*>(text.data()), text.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    if (fd) {
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        cmsghdr* item = CMSG_FIRSTHDR(&header);
        item->cmsg_level = SOL_SOCKET;
        item->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN counts the header and the int but not the trailing padding, which CMSG_SPACE
        // adds for the buffer. ReceiveMessage takes a descriptor only when the length is exactly
        // this.
        item->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(item), &*fd, sizeof(int));
    }
    for (;;) {
        // With MSG_NOSIGNAL a vanished peer shows as an error return; otherwise SIGPIPE would by
        // default end the process.
        if (::sendmsg(socket, &header, MSG_NOSIGNAL) >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

struct Received {
    json message;
    FileDescriptor fd;  // the descriptor that came with it, if any
};

// One message; nothing when the peer closed its end, failed or (with a time-out set) is silent.
std::optional<Received> ReceiveMessage(int socket)
{
    std::string text(kMaxMessage, '\0');
    iovec part{text.data(), text.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    ssize_t got = -1;
    do {
        // The descriptor arrives with close-on-exec already set, so there is no moment at which a
        // program being started could inherit it by accident.
        got = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return std::nullopt;
    }
    Received received;
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_RIGHTS && item->cmsg_len == CMSG_LEN(sizeof(int))) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(item), sizeof(int));
            received.fd.Reset(fd);
        }
    }
    text.resize(static_cast<std::size_t>(got));
    // Parsing with exceptions off turns bad JSON into a discarded value. is_object() is false for
    // it, which is how both the serving loop and Exchange notice.
    received.message = json::parse(text, nullptr, false);
    return received;
}

// Held while a child is started and its pidfd opened, so that the reaper cannot collect it
// (and free its pid) in between; and over the list of children not collected yet.
std::mutex startingChild;
std::set<pid_t> liveChildren;

// Collects the helper's children as they end, so none stays a zombie.
void ReapChildren(sigset_t childSignal)
{
    for (;;) {
        int signal = 0;
        if (::sigwait(&childSignal, &signal) != 0) {
            continue;
        }
        std::lock_guard lock(startingChild);
        // Pending SIGCHLDs merge into one, so three children ending together may wake this thread
        // once. The loop therefore collects until waitpid finds no more ended children.
        for (pid_t done; (done = ::waitpid(-1, nullptr, WNOHANG)) > 0;) {
            liveChildren.erase(done);
        }
    }
}

// The children go with this process. None is collected while the lock is held, so every pid
// still names its child.
void EndChildren()
{
    std::lock_guard lock(startingChild);
    for (const pid_t child : liveChildren) {
        ::kill(child, SIGKILL);
    }
}

// The caller must have checked that "start" is present, since operator[] on a const object does
// not add a missing key. The opened pidfd goes back through pidfdOut, and closing it is left to
// the caller.
json StartChild(const json& request, FileDescriptor childControl, std::optional<int>& pidfdOut)
{
    const json& start = request["start"];
    if (!start.is_object() || !start.contains("program") || !start["program"].is_string()) {
        return {{"error", "a start request names no program"}};
    }
    std::vector<std::string> arguments;
    for (const json& argument : start.value("arguments", json::array())) {
        if (!argument.is_string()) {
            return {{"error", "the arguments must be strings"}};
        }
        arguments.push_back(argument.get<std::string>());
    }
    try {
        const std::optional<int> control =
            childControl.Valid() ? std::optional<int>(childControl.Get()) : std::nullopt;
        std::lock_guard lock(startingChild);
        const pid_t pid = SpawnProgram(start["program"].get<std::string>(), arguments, control);
        // Inserted under the same lock as the spawn. If the reaper could run in between, it would
        // erase the pid before it was added, and EndChildren might later kill an unrelated process
        // that had got the same pid.
        liveChildren.insert(pid);
        // Not collected yet (the reaper waits for the lock), so the pid still names the child.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        // On failure pidfdOut stays empty and the answer carries the pid alone, which
        // HelperChannel::StartChild refuses.
        if (pidfd >= 0) {
            pidfdOut = pidfd;
        }
        return {{"pid", pid}};
    } catch (const std::exception& error) {
        return {{"error", error.what()}};
    }
}

// The threads are detached and never return, so they last as long as the process. A count of 0 is
// accepted and answered with an empty list.
json StartThreads(const json& request)
{
    const json& count = request["threads"];
    if (!count.is_number_unsigned() || count.get<std::uint64_t>() > kMaxThreadsPerRequest) {
        return {{"error", "a threads request gives a count of at most 256"}};
    }
    const bool busy = request.value("busy", false);
    json ids = json::array();
    for (std::uint64_t i = 0; i < count.get<std::uint64_t>(); ++i) {
        // Each new thread reports its own kernel thread id through the promise. Waiting for it
        // before the next start keeps the ids in starting order and means the threads are running
        // when the answer goes out.
        std::promise<pid_t> id;
        auto started = id.get_future();
        std::thread([&id, busy] {
            id.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
            // Volatile, so that the compiler has to keep the counting and a busy thread really
            // uses processor time.
            volatile std::uint64_t spins = 0;
            while (busy) {
                spins = spins + 1;
            }
            for (;;) {
                ::pause();
            }
        }).detach();
        ids.push_back(started.get());
    }
    return {{"threads", ids}};
}

}  // namespace

// Returns 2 when the control descriptor cannot be set up, and 0 once the other end has gone.
int RunScenarioProcessHelper()
{
    const int control = kScenarioProcessControlFd;
    // The children this process starts must not hold its control socket.
    if (::fcntl(control, F_SETFD, FD_CLOEXEC) != 0) {
        return 2;
    }
    // SIGCHLD is taken by the reaper thread only; every later thread inherits the mask.
    sigset_t childSignal;
    // Blocking must come before the first thread is created: sigwait needs the signal blocked, and
    // a thread started earlier would not inherit the mask.
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &childSignal, nullptr);
    std::thread(ReapChildren, childSignal).detach();

    for (;;) {
        std::optional<Received> request = ReceiveMessage(control);
        if (!request) {
            EndChildren();  // the stand-in closed its end or has gone
            return 0;
        }
        std::optional<int> pidfd;
        json answer;
        if (!request->message.is_object()) {
            answer = {{"error", "a request must be a JSON object"}};
        } else if (request->message.contains("start")) {
            answer = StartChild(request->message, std::move(request->fd), pidfd);
        } else if (request->message.contains("threads")) {
            answer = StartThreads(request->message);
        } else {
            answer = {{"error", "unknown request"}};
        }
        // Sending gives the receiver its own duplicate of the pidfd, so the local one is closed
        // afterwards whether or not the send succeeded.
        const bool sent = SendMessage(control, answer, pidfd);
        if (pidfd) {
            ::close(*pidfd);
        }
        if (!sent) {
            EndChildren();
            return 0;
        }
    }
}

namespace {

// The helper's answer, or StepFailure.
Received Exchange(int socket, const json& request, std::optional<int> fd)
{
    if (!SendMessage(socket, request, fd)) {
        throw StepFailure("the scenario process has ended");
    }
    std::optional<Received> answer = ReceiveMessage(socket);
    if (!answer) {
        throw StepFailure("the scenario process did not answer");
    }
    if (!answer->message.is_object()) {
        throw StepFailure("the scenario process answered something that is not JSON");
    }
    if (answer->message.contains("error")) {
        throw StepFailure(answer->message.value("error", std::string("the scenario process failed")));
    }
    return std::move(*answer);
}

}  // namespace

HelperChannel::Child HelperChannel::StartChild(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments, std::optional<int> control)
{
    Received answer =
        Exchange(socket_.Get(), {{"start", {{"program", program.string()}, {"arguments", arguments}}}}, control);
    // On this non-const object a missing "pid" is added as null, which then fails the number test
    // below.
    const json& pid = answer.message["pid"];
    // A non-negative number parsed from JSON text is stored as unsigned, so a pid passes although
    // the helper wrote it from a signed pid_t.
    if (!pid.is_number_unsigned() || !answer.fd.Valid()) {
        throw StepFailure("the scenario process did not say which child it started");
    }
    return Child{pid.get<pid_t>(), std::move(answer.fd)};
}

std::vector<std::uint32_t> HelperChannel::StartThreads(std::uint32_t count, bool busy)
{
    json request = {{"threads", count}};
    if (busy) {
        request["busy"] = true;
    }
    const Received answer = Exchange(socket_.Get(), request, std::nullopt);
    const json& ids = answer.message["threads"];
    std::vector<std::uint32_t> threads;
    if (ids.is_array()) {
        for (const json& id : ids) {
            if (id.is_number_unsigned()) {
                threads.push_back(id.get<std::uint32_t>());
            }
        }
    }
    // Entries that are not unsigned numbers were skipped above, so a malformed list also ends here
    // as too short.
    if (threads.size() != count) {
        throw StepFailure("the scenario process did not start its threads");
    }
    return threads;
}

// The first end is for the asking side and the second for the helper. SOCK_SEQPACKET keeps message
// boundaries, so one receive yields exactly one message. Only the first end gets the time-out; the
// helper may wait for its next request without limit.
std::pair<FileDescriptor, FileDescriptor> MakeControlPair()
{
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        throw StepFailure(std::string("cannot make a control socket: ") + std::strerror(errno));
    }
    FileDescriptor standIn(ends[0]);
    // The stand-in waits no longer than this for a helper's answer.
    const timeval limit{10, 0};
    ::setsockopt(standIn.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return {std::move(standIn), FileDescriptor(ends[1])};
}

}  // namespace Morvane::Platform::DriverSim::Scenario
