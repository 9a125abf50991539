/*
 * Activates a class's object over a Unix socket and carries method calls to it. CoCreateInstance
 * looks up the registration, connects to the class's endpoint, starts the server and polls when no
 * connection comes about, then sends Activate. On success the socket passes to an ObjectProxy,
 * whose calls go through Exchange like the activation did: one packet out, one Reply back. The
 * proxy's destructor sends Release and closes the socket, so a connection stands for one object
 * from activation to release.
 */
#include "platform/com/ComClient.h"

#include "platform/com/ClassRegistration.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/scm/ServiceManager.h"
#include "platform/text/TextConversion.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Morvane::Platform::Com {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// A connected socket, or -1 with errno set.
int Connect(const std::filesystem::path& endpoint)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = endpoint.string();
    // Equal length is refused too, because the terminating NUL copied below needs a byte: with
    // Linux's 108-byte sun_path, 107 bytes fit and 108 do not.
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SOCK_SEQPACKET keeps packet borders, so one send arrives as one recv. SOCK_CLOEXEC keeps the
    // socket out of the programs that StartLocalServer executes.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // close may overwrite errno, and CoCreateInstance needs connect's own value to tell EACCES
        // from the rest.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The native program of a LocalServer32 value: the path, in double quotes or up to the first blank.
std::optional<std::filesystem::path> ServerProgram(const std::wstring& localServer)
{
    std::wstring path = localServer;
    // For example, "C:\Program Files\a.exe" -x in quotes gives C:\Program Files\a.exe, while
    // C:\Srv\a.exe -x without them gives C:\Srv\a.exe. An opening quote with no closing one gives
    // an empty path, and so nullopt.
    if (!path.empty() && path.front() == L'"') {
        const std::size_t end = path.find(L'"', 1);
        path = end == std::wstring::npos ? std::wstring() : path.substr(1, end - 1);
    } else {
        path = path.substr(0, path.find(L' '));
    }
    if (path.empty()) {
        return std::nullopt;
    }
    if (path.front() == L'/') {
        return std::filesystem::path(Text::WideToUtf8(path));
    }
    return Fs::ToNativePath(path);
}

// Starts the program with "-Embedding" in a session of its own, detached (no zombie is left), with
// standard input and output on /dev/null. False when it cannot be started.
bool StartLocalServer(const std::filesystem::path& program)
{
    // Checked before the fork because a failed execv in the grandchild cannot be reported back.
    // The caller would notice it only when the endpoint stays away until the deadline.
    if (::access(program.c_str(), X_OK) != 0) {
        return false;
    }
    // The string and argv are built before the fork: in a process with several threads the child
    // may only make async-signal-safe calls until execv, so it must not allocate.
    const std::string file = program.string();
    const char* argv[] = {file.c_str(), "-Embedding", nullptr};
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        ::setsid();
        // The middle process exits at once and the server is adopted by another process, so the
        // waitpid below is short and the caller never has to reap the server.
        if (::fork() != 0) {
            ::_exit(0);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// Starts the class's server: its service when the AppID names one, else its program.
bool StartServer(const ClassRegistration& registration)
{
    // A service takes precedence over a program. One that is already running counts as started,
    // since it may not have opened its endpoint yet and the caller polls for that.
    if (!registration.localService.empty()) {
        Scm::ServiceStatus status;
        const std::uint32_t result = Scm::StartService(Text::WideToUtf8(registration.localService), {}, status);
        return result == Error::Success || result == Error::ServiceAlreadyRunning;
    }
    const std::optional<std::filesystem::path> program = ServerProgram(registration.localServer);
    return program && StartLocalServer(*program);
}

bool SendAll(int socket, const std::vector<std::uint8_t>& bytes)
{
    ssize_t sent = 0;
    // MSG_NOSIGNAL turns a vanished peer into an error result where SIGPIPE would end the process.
    // A packet goes out whole or not at all, so only EINTR is retried.
    do {
        sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(bytes.size());
}

}  // namespace

std::uint32_t CoInitialize() noexcept
{
    return HResult::Ok;
}

void CoUninitialize() noexcept {}

std::optional<Message> Exchange(int socket, const Message& request)
{
    if (!SendAll(socket, EncodeMessage(request))) {
        return std::nullopt;
    }
    // The extra byte exposes oversized packets: recv cuts them to 262145 bytes, which
    // DecodeMessage refuses for its size. With an exact buffer a cut packet would look like one of
    // the allowed length.
    std::vector<std::uint8_t> buffer(kMaxMessageSize + 1);
    ssize_t received = 0;
    do {
        received = ::recv(socket, buffer.data(), buffer.size(), 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) {
        return std::nullopt;
    }
    std::optional<Message> reply = DecodeMessage(std::span(buffer.data(), static_cast<std::size_t>(received)));
    if (!reply || reply->kind != MessageKind::Reply) {
        return std::nullopt;
    }
    return reply;
}

// Takes no lock, so no Call may still be running. Release has no reply, and a failed send is
// ignored because the server also drops the object when the connection closes.
ObjectProxy::~ObjectProxy()
{
    Message release;
    release.kind = MessageKind::Release;
    SendAll(socket_, EncodeMessage(release));
    ::close(socket_);
}

std::uint32_t ObjectProxy::Call(std::uint32_t slot, const std::vector<Value>& arguments, std::vector<Value>* outs)
{
    Message call;
    call.kind = MessageKind::Call;
    call.slot = slot;
    call.values = arguments;
    // Held over the whole exchange: messages carry no number that pairs a reply with its call, so
    // a second thread on the same socket could pick up the wrong reply.
    const std::lock_guard lock(mutex_);
    std::optional<Message> reply = Exchange(socket_, call);
    if (!reply) {
        return HResult::ServerUnavailable;
    }
    // The out values are replaced even when the HRESULT is a failure; without a reply they stay as
    // they were.
    if (outs != nullptr) {
        *outs = std::move(reply->values);
    }
    return reply->hresult;
}

std::uint32_t CoCreateInstance(const ComGuid& clsid, const ComGuid& iid, std::unique_ptr<ObjectProxy>& object)
{
    // Releases whatever object the caller passed in before the new activation, and leaves null on
    // every failure path.
    object.reset();
    const std::optional<ClassRegistration> registration = FindClassRegistration(clsid);
    if (!registration) {
        return HResult::ClassNotRegistered;
    }
    const std::filesystem::path endpoint = ClassEndpoint(clsid);
    int socket = Connect(endpoint);
    // The endpoint exists but its permissions refuse this user, so starting a server would not
    // help.
    if (socket < 0 && errno == EACCES) {
        return HResult::AccessDenied;
    }
    if (socket < 0) {
        if (!StartServer(*registration)) {
            return HResult::ServerExecFailure;
        }
        const auto deadline = std::chrono::steady_clock::now() + kActivationTimeout;
        // Connect is tried before the clock is read, so there is at least one attempt after the
        // start. With 20 ms pauses, 10 s allow at most about 500.
        while ((socket = Connect(endpoint)) < 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kPollInterval);
        }
        if (socket < 0) {
            return HResult::ServerExecFailure;
        }
    }
    Message activate;
    activate.kind = MessageKind::Activate;
    activate.clsid = clsid;
    activate.iid = iid;
    const std::optional<Message> reply = Exchange(socket, activate);
    // The socket still belongs to this function here. A refusal by the server is passed on
    // unchanged; only a missing reply becomes ServerUnavailable.
    if (!reply || Failed(reply->hresult)) {
        ::close(socket);
        return reply ? reply->hresult : HResult::ServerUnavailable;
    }
    object = std::make_unique<ObjectProxy>(socket);
    return HResult::Ok;
}

}  // namespace Morvane::Platform::Com
