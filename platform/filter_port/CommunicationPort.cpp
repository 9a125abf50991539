/*
 * Connects to a port's socket and then carries messages one way and replies the other.
 * ConnectCommunicationPort checks the name, the folder, the socket file and the peer's user in
 * that order, exchanges the connect records, and hands the client object out only after the owner
 * has answered 0. From then on GetMessage and ReplyMessage work on the one socket without a lock;
 * they share only the atomic shutDown_ flag, which Shutdown sets before it ends the socket.
 */
#include "platform/filter_port/CommunicationPort.h"

#include "platform/device/ControlEndpoint.h"
#include "platform/device/RunFolder.h"
#include "platform/errors/Win32Error.h"
#include "platform/filter_port/PortName.h"
#include "platform/filter_port/PortRecords.h"
#include "platform/filter_port/PortStatus.h"
#include "platform/filter_port/detail/SeqPacketSocket.h"
#include "platform/filter_port/detail/SparseRecord.h"

#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Platform::FilterPort {

namespace {

// How long the owner may take to answer a connect.
constexpr int kConnectAnswerSeconds = 10;

std::uint32_t StatusFromErrno(int error)
{
    return PortStatusFromWin32(Win32ErrorFromErrno(error));
}

class CommunicationPortClient final : public CommunicationPortInterface {
public:
    explicit CommunicationPortClient(int socket) : socket_(socket) {}
    // Closes the descriptor, so no other thread may still be inside a call: its number could be
    // given to another file.
    ~CommunicationPortClient() override
    {
        Shutdown();
        ::close(socket_);
    }
    CommunicationPortClient(const CommunicationPortClient&) = delete;
    CommunicationPortClient& operator=(const CommunicationPortClient&) = delete;

    std::uint32_t GetMessage(std::span<std::byte> buffer, std::uint32_t& received) override
    {
        received = 0;
        if (shutDown_) {
            return PortStatusFromWin32(Error::OperationAborted);
        }
        int error = 0;
        const ssize_t size = Detail::ReceiveSparseRecord(socket_, buffer, error);
        // Shutdown ends a blocked receive, which would otherwise look like a close by the owner
        // (109). The second look at the flag turns that into 995.
        if (shutDown_) {
            return PortStatusFromWin32(Error::OperationAborted);
        }
        if (size < 0) {
            return StatusFromErrno(error);
        }
        if (size == 0) {
            return PortStatusFromWin32(Error::BrokenPipe);
        }
        // A size above the buffer's stands for a message that did not fit: 100 bytes for a 64-byte
        // buffer give 122, and received stays 0.
        if (static_cast<std::size_t>(size) > buffer.size()) {
            return PortStatusFromWin32(Error::InsufficientBuffer);
        }
        received = static_cast<std::uint32_t>(size);
        return kPortOk;
    }

    std::uint32_t ReplyMessage(std::span<const std::byte> reply) override
    {
        if (reply.size() < kReplyHeaderSize || reply.size() > kMaxReplySize) {
            return PortStatusFromWin32(Error::InvalidParameter);
        }
        if (shutDown_) {
            return PortStatusFromWin32(Error::OperationAborted);
        }
        const int error = Detail::SendRecord(socket_, reply);
        return error == 0 ? kPortOk : StatusFromErrno(error);
    }

    void Shutdown() override
    {
        // The exchange lets just the first caller through. The descriptor stays open until the
        // destructor, so calls still running keep a valid one.
        if (!shutDown_.exchange(true)) {
            ::shutdown(socket_, SHUT_RDWR);
        }
    }

private:
    const int socket_;
    std::atomic<bool> shutDown_{false};
};

// The socket file must be a socket of this user or root; 2 when it is missing, 5 otherwise.
std::uint32_t CheckSocketFile(const std::filesystem::path& path)
{
    struct stat status {};
    // lstat does not follow a symbolic link, so a link at this path counts as no socket and gives
    // 5.
    if (::lstat(path.c_str(), &status) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    if (!S_ISSOCK(status.st_mode) || (status.st_uid != ::geteuid() && status.st_uid != 0)) {
        return Error::AccessDenied;
    }
    return Error::Success;
}

bool IsTrustedOwner(int socket)
{
    const auto peer = Device::PeerOf(socket);
    return peer && (peer->uid == ::geteuid() || peer->uid == 0);
}

// Sends the context and reads the owner's answer: a Win32 status.
std::uint32_t Handshake(int socket, std::span<const std::byte> context)
{
    ConnectHeader header;
    header.contextSize = static_cast<std::uint32_t>(context.size());
    // Header and context go out as one record, because the owner compares contextSize with the
    // size of the record it received.
    if (const int error = Detail::SendRecord(socket, Detail::BytesOf(header), context); error != 0) {
        return Win32ErrorFromErrno(error);
    }
    Detail::SetReceiveTimeout(socket, kConnectAnswerSeconds);
    ConnectAnswer answer;
    int error = 0;
    const ssize_t size = Detail::ReceiveRecord(socket, std::as_writable_bytes(std::span(&answer, 1)), error);
    // The limit is for the answer only; left in place, it would also end a later GetMessage that
    // waits longer than ten seconds.
    Detail::SetReceiveTimeout(socket, 0);
    if (size < 0) {
        return error == EAGAIN || error == EWOULDBLOCK ? Error::SemTimeout : Win32ErrorFromErrno(error);
    }
    if (size != static_cast<ssize_t>(sizeof(answer))) {
        // Size 0 means the owner closed without answering. Any other wrong size, such as 2 bytes
        // instead of 4, is invalid data.
        return size == 0 ? Error::ConnectionRefused : Error::InvalidData;
    }
    return answer.status;
}

}  // namespace

std::uint32_t ConnectCommunicationPort(std::wstring_view portName, std::span<const std::byte> context,
                                       std::unique_ptr<CommunicationPortInterface>& port)
{
    port.reset();
    const auto path = PortSocketPath(portName);
    if (!path) {
        return PortStatusFromWin32(Error::InvalidName);
    }
    if (context.size() > kMaxContextSize) {
        return PortStatusFromWin32(Error::InvalidParameter);
    }
    if (const std::uint32_t folder = Device::CheckRunFolder(); folder != Error::Success) {
        // Whatever is wrong with the folder other than access is reported like a missing port.
        return PortStatusFromWin32(folder == Error::AccessDenied ? Error::AccessDenied : Error::FileNotFound);
    }
    if (const std::uint32_t file = CheckSocketFile(*path); file != Error::Success) {
        return PortStatusFromWin32(file);
    }
    sockaddr_un address;
    if (!Detail::SocketAddressOf(*path, address)) {
        return PortStatusFromWin32(Error::FilenameExceedRange);
    }
    const int socket = Detail::OpenSeqPacketSocket();
    if (socket < 0) {
        return StatusFromErrno(errno);
    }
    // The client owns the socket from here on, so each return below closes it.
    auto client = std::make_unique<CommunicationPortClient>(socket);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        // ECONNREFUSED means that the file is there but nobody listens on it, which for the caller
        // is the same as no port.
        return PortStatusFromWin32(error == ENOENT || error == ECONNREFUSED ? Error::FileNotFound
                                                                             : Win32ErrorFromErrno(error));
    }
    // Must come before the handshake, which would otherwise give the context to an owner running
    // as some other user.
    if (!IsTrustedOwner(socket)) {
        return PortStatusFromWin32(Error::AccessDenied);
    }
    if (const std::uint32_t answer = Handshake(socket, context); answer != Error::Success) {
        return PortStatusFromWin32(answer);
    }
    port = std::move(client);
    return kPortOk;
}

}  // namespace Morvane::Platform::FilterPort
