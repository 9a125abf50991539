#include "agent_client/testing/AgentCoreStandIn.h"

#include "agent_client/ConfigFile.h"
#include "platform/device/UnixListener.h"
#include "platform/pipe/PipeListener.h"
#include "platform/pipe/PipeName.h"

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace Morvane::Testing {

namespace {

constexpr const char* kPipeName = "\\\\.\\pipe\\quenta.sock";

void SendAll(int socket, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t now = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (now <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(now);
    }
}

// Reads up to the blank line that ends a request (bounded in time and size).
bool ReadRequest(int socket)
{
    timeval limit{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string received;
    char buffer[512];
    while (received.find("\r\n\r\n") == std::string::npos && received.size() < 8192) {
        const ssize_t got = ::recv(socket, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

}  // namespace

struct AgentCoreStandIn::StatusPipe {
    StatusPipe(StatusMode initial, std::string location) : mode(initial), location(std::move(location))
    {
        if (Platform::Pipe::ListenOnPipe(kPipeName, 0600, 16, listener) != 0) {
            throw std::runtime_error("the stand-in's status pipe cannot listen");
        }
        thread = std::thread([this] {
            Platform::Device::AcceptUntilWoken(listener.listener, listener.wakeup, [this](int socket) {
                Serve(socket);
                return true;
            });
        });
    }

    ~StatusPipe()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(listener.wakeup, &one, sizeof(one));
        thread.join();
        ::close(listener.listener);
        ::close(listener.wakeup);
        for (int socket : silent) {
            ::close(socket);
        }
        ::unlink(Platform::Pipe::PipeSocketPath(kPipeName)->c_str());
    }

    void Serve(int socket)
    {
        if (!ReadRequest(socket)) {
            ::close(socket);
            return;
        }
        ++requests;
        const std::string body = "{\"location\": \"" + location + "\", \"status\": \"running\"}";
        const auto answer = [&](const std::string& status, const std::string& content) {
            return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(content.size()) + "\r\n\r\n" + content;
        };
        switch (mode.load()) {
        case StatusMode::Whole: SendAll(socket, answer("200 OK", body)); break;
        case StatusMode::TwoPieces: {
            const std::string whole = answer("200 OK", body);
            const std::size_t split = whole.find("\r\n\r\n") + 4;
            SendAll(socket, whole.substr(0, split));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            SendAll(socket, whole.substr(split));
            break;
        }
        case StatusMode::Chunked: {
            char size[16];
            std::snprintf(size, sizeof(size), "%zx", body.size());
            SendAll(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                                ";origin=standin\r\n" + body + "\r\n0\r\n\r\n");
            break;
        }
        case StatusMode::Unavailable: SendAll(socket, answer("503 Service Unavailable", "{}")); break;
        case StatusMode::NotJson: SendAll(socket, answer("200 OK", "<html>starting</html>")); break;
        case StatusMode::WithoutLocation: SendAll(socket, answer("200 OK", "{\"status\": \"running\"}")); break;
        case StatusMode::Never:
        case StatusMode::Absent: {
            const std::lock_guard guard(lock);
            silent.push_back(socket);
            return;
        }
        }
        ::close(socket);
    }

    std::atomic<StatusMode> mode;
    const std::string location;
    std::atomic<std::size_t> requests{0};
    Platform::Device::UnixListener listener;
    std::mutex lock;
    std::vector<int> silent;
    std::thread thread;
};

AgentCoreStandIn::AgentCoreStandIn(StatusMode mode)
{
    if (mode != StatusMode::Absent) {
        status_ = std::make_unique<StatusPipe>(mode, Location());
    }
}

AgentCoreStandIn::~AgentCoreStandIn() = default;

void AgentCoreStandIn::SetStatusMode(StatusMode mode)
{
    if (status_) {
        status_->mode = mode;
    }
}

std::size_t AgentCoreStandIn::StatusRequests() const
{
    return status_ ? status_->requests.load() : 0;
}

std::uint16_t AgentCoreStandIn::Port() const
{
    return rest_.Port();
}

std::string AgentCoreStandIn::Location() const
{
    return "http://127.0.0.1:" + std::to_string(Port());
}

TestServer& AgentCoreStandIn::Rest()
{
    return rest_;
}

std::vector<RecordedRequest> AgentCoreStandIn::Requests() const
{
    return rest_.Requests();
}

void AgentCoreStandIn::WriteQuentaInfo(const std::string& location, unsigned mode)
{
    const std::filesystem::path path = *Zub::ConfigFile::ResolvePath("info").native;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "location: " << location << "\n";
    ::chmod(path.c_str(), mode);
}

void AgentCoreStandIn::Queue(const std::string& path, std::vector<ScriptedAnswer> answers)
{
    rest_.ScriptPath(path, std::move(answers));
}

void AgentCoreStandIn::Answer(const std::string& path, unsigned status, std::string body)
{
    rest_.AnswerPath(path, ScriptedAnswer::Respond(status, std::move(body)));
}

void AgentCoreStandIn::FailWith503(const std::string& path, int count)
{
    Queue(path, std::vector<ScriptedAnswer>(static_cast<std::size_t>(count),
                                            ScriptedAnswer::Respond(503, "{\"domain\":\"Core\",\"code\":\"UNAVAILABLE\"}")));
}

void AgentCoreStandIn::FailOnceWith401(const std::string& path)
{
    Queue(path, {ScriptedAnswer::Respond(401, "{\"domain\":\"Auth\",\"code\":\"INVALID_TOKEN\"}")});
}

void AgentCoreStandIn::FailWith404(const std::string& path)
{
    Queue(path, {ScriptedAnswer::Respond(404, "{\"domain\":\"Core\",\"code\":\"NOT_FOUND\"}")});
}

void AgentCoreStandIn::FailWithRevProxy502(const std::string& path)
{
    Queue(path, {ScriptedAnswer::Respond(502, "{\"debug\":{\"msg\":\"revproxy: upstream is down\"}}")});
}

void AgentCoreStandIn::Delay(const std::string& path, std::chrono::milliseconds wait)
{
    Queue(path, {ScriptedAnswer::Respond(200, "{}").After(wait)});
}

void AgentCoreStandIn::DropConnection(const std::string& path)
{
    Queue(path, {ScriptedAnswer::Drop()});
}

}  // namespace Morvane::Testing
