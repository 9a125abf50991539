/*
 * Turns a ControlMessage into the bytes of one datagram and back. Writer appends numbers,
 * length-prefixed texts and status blocks; Reader takes them off in the same order, moving an
 * offset forward and failing when too few bytes remain. EncodeControlMessage and
 * DecodeControlMessage each switch on the kind, so a field added to a branch of one must be added
 * at the same place in the other.
 */
#include "platform/scm/ControlMessages.h"

namespace Morvane::Platform::Scm {

namespace {

constexpr std::uint32_t messageMagic = 0x4D53434D;  // "MSCM"
// Checked on decoding only: a Start message that announces more arguments than this is refused
// before any of them is read.
constexpr std::uint32_t maxArguments = 1024;

class Writer {
public:
    void Number(std::uint32_t value)
    {
        // Lowest byte first, whatever the byte order of the machine: 0x04030201 is written as 01
        // 02 03 04.
        for (int i = 0; i < 4; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    void Text(const std::string& text)
    {
        // The length counts bytes and no NUL follows: "abc" becomes 03 00 00 00 and then the three
        // letters.
        Number(static_cast<std::uint32_t>(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }
    void Status(const ServiceStatus& status)
    {
        Number(status.serviceType);
        Number(static_cast<std::uint32_t>(status.currentState));
        Number(status.controlsAccepted);
        Number(status.win32ExitCode);
        Number(status.serviceSpecificExitCode);
        Number(status.checkPoint);
        Number(status.waitHint);
    }
    // Moves the buffer out, so this has to be the last call on a Writer.
    std::vector<std::uint8_t> Take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool Number(std::uint32_t& value)
    {
        // The subtraction cannot wrap, because offset_ advances only after a check that the bytes
        // are there.
        if (bytes_.size() - offset_ < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= static_cast<std::uint32_t>(bytes_[offset_ + i]) << (8 * i);
        }
        offset_ += 4;
        return true;
    }
    bool Text(std::string& text)
    {
        std::uint32_t length = 0;
        // The length is compared with what is left before any text is copied, so a length of
        // 0xFFFFFFFF in a short datagram fails here without a large allocation.
        if (!Number(length) || bytes_.size() - offset_ < length) {
            return false;
        }
        text.assign(reinterpret_cast<const char*>(bytes_.data() + offset_), length);
        offset_ += length;
        return true;
    }
    bool Status(ServiceStatus& status)
    {
        std::uint32_t state = 0;
        // The fields must be read in the order in which Writer::Status puts them. The state goes
        // into a plain number first, so that only a value accepted by IsValidServiceState is
        // turned into a ServiceState. On failure the status may be partly filled;
        // DecodeControlMessage then discards the whole message.
        if (!Number(status.serviceType) || !Number(state) || !Number(status.controlsAccepted) ||
            !Number(status.win32ExitCode) || !Number(status.serviceSpecificExitCode) || !Number(status.checkPoint) ||
            !Number(status.waitHint) || !IsValidServiceState(state)) {
            return false;
        }
        status.currentState = static_cast<ServiceState>(state);
        return true;
    }
    bool AtEnd() const { return offset_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

}  // namespace

std::vector<std::uint8_t> EncodeControlMessage(const ControlMessage& message)
{
    Writer writer;
    writer.Number(messageMagic);
    writer.Number(static_cast<std::uint32_t>(message.kind));
    switch (message.kind) {
    case MessageKind::Hello:
        writer.Number(message.processId);
        break;
    case MessageKind::Start:
        writer.Text(message.serviceName);
        writer.Number(static_cast<std::uint32_t>(message.arguments.size()));
        for (const auto& argument : message.arguments) {
            writer.Text(argument);
        }
        break;
    case MessageKind::Status:
        writer.Status(message.status);
        break;
    case MessageKind::ControlRequest:
        writer.Number(message.control);
        break;
    case MessageKind::ControlReply:
        writer.Number(message.result);
        writer.Status(message.status);
        break;
    }
    return writer.Take();
}

std::optional<ControlMessage> DecodeControlMessage(std::span<const std::uint8_t> bytes)
{
    Reader reader(bytes);
    std::uint32_t magic = 0;
    std::uint32_t kind = 0;
    if (!reader.Number(magic) || magic != messageMagic || !reader.Number(kind)) {
        return std::nullopt;
    }
    ControlMessage message;
    // The enum has a fixed underlying type, so an unknown number may be held in it; no case
    // matches it, ok stays false and the message is refused.
    message.kind = static_cast<MessageKind>(kind);
    bool ok = false;
    switch (message.kind) {
    case MessageKind::Hello:
        ok = reader.Number(message.processId);
        break;
    case MessageKind::Start: {
        std::uint32_t count = 0;
        ok = reader.Text(message.serviceName) && reader.Number(count) && count <= maxArguments;
        // Stops at the first argument that is cut short. The empty entry already added for it goes
        // away with the rejected message.
        for (std::uint32_t i = 0; ok && i < count; ++i) {
            ok = reader.Text(message.arguments.emplace_back());
        }
        break;
    }
    case MessageKind::Status:
        ok = reader.Status(message.status);
        break;
    case MessageKind::ControlRequest:
        ok = reader.Number(message.control);
        break;
    case MessageKind::ControlReply:
        ok = reader.Number(message.result) && reader.Status(message.status);
        break;
    }
    // Bytes left over are an error too, so a datagram holds exactly the fields of its kind.
    if (!ok || !reader.AtEnd()) {
        return std::nullopt;
    }
    return message;
}

}  // namespace Morvane::Platform::Scm
