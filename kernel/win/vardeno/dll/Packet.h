#pragma once

// The packet classes: a received packet is read through a TypedPacketWrapper of its payload
// type; a reply is a TypedPacket of its reply type, which owns its bytes.

#include "contracts/vardeno/PacketHeader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Morvane::Kernel::Vardeno::Driver::Api {

class PacketInterface {
public:
    virtual const std::byte* GetPacket() const = 0;  // the header, for reading
    virtual std::byte* GetWritablePacket() = 0;      // the header, for writing
    virtual std::uint32_t GetSize() const = 0;       // 12 + the header's dataSize
    virtual ~PacketInterface() = default;
};

// A view of a packet whose bytes it does not own. The packet must offer at least
// 12 + sizeof(Payload) bytes: the fixed layout is read whatever dataSize says.
template <class Payload>
class TypedPacketWrapper : public PacketInterface {
public:
    static constexpr std::uint32_t kPayloadSize = sizeof(Payload);
    static constexpr std::uint32_t kHeaderSize = kPacketHeaderSize;

    explicit TypedPacketWrapper(std::byte* packet) noexcept : packet_(packet) {}
    TypedPacketWrapper(const TypedPacketWrapper&) = delete;
    TypedPacketWrapper& operator=(const TypedPacketWrapper&) = delete;

    const std::byte* GetPacket() const override { return packet_; }
    std::byte* GetWritablePacket() override { return packet_; }
    std::uint32_t GetSize() const override { return kHeaderSize + Header().DataSize.Get(); }

    const PacketHeader& Header() const { return *reinterpret_cast<const PacketHeader*>(packet_); }
    PacketHeader& WritableHeader() { return *reinterpret_cast<PacketHeader*>(packet_); }
    const Payload& GetPayload() const { return *reinterpret_cast<const Payload*>(packet_ + kHeaderSize); }
    Payload& GetWritablePayload() { return *reinterpret_cast<Payload*>(packet_ + kHeaderSize); }

    // Whether the payload holds at least n bytes beyond its fixed size. When dataSize is below
    // the fixed size, only n = 0 holds.
    bool HasPayloadBeyond(std::uint32_t n) const noexcept
    {
        const std::uint32_t dataSize = Header().DataSize.Get();
        if (dataSize >= kPayloadSize) {
            return dataSize - kPayloadSize >= n;
        }
        return n == 0;
    }

protected:
    void Rebind(std::byte* packet) noexcept { packet_ = packet; }

private:
    std::byte* packet_;
};

// A packet that owns its buffer of 12 + sizeof(Reply) + extra bytes, zero-filled, with the header
// {magic, type, sizeof(Reply) + extra}. Every reply of the library is built with type 0 and no
// extra bytes.
template <class Reply>
class TypedPacket : public TypedPacketWrapper<Reply> {
public:
    explicit TypedPacket(std::uint32_t type = kReplyPacketType, std::uint32_t extra = 0)
        : TypedPacketWrapper<Reply>(nullptr),
          buffer_(kPacketHeaderSize + sizeof(Reply) + extra, std::byte{0})
    {
        this->Rebind(buffer_.data());
        PacketHeader& header = this->WritableHeader();
        header.Magic.Set(kPacketMagic);
        header.Type.Set(type);
        header.DataSize.Set(static_cast<std::uint32_t>(sizeof(Reply)) + extra);
    }

private:
    std::vector<std::byte> buffer_;
};

}  // namespace Morvane::Kernel::Vardeno::Driver::Api
