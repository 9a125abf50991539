// Runs the decoder's fuzz entry point over a fixed set of random and mutated messages. The test
// program is built with the address and undefined-behaviour sanitizers, so an overflow, a read
// past a buffer or a leak ends it with a failure.

#include "contracts/vardeno/PacketKinds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using namespace Morvane::Kernel::Vardeno::Driver::Api;

constexpr std::uint32_t kSeed = 20240611;

void PutU32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// A well-formed packet of the type: header and random payload of its fixed size; stack traces
// get a record size and frames that fit.
std::vector<std::uint8_t> WellFormed(std::uint32_t type, std::mt19937& random)
{
    const std::uint32_t payloadSize = FindPacketKind(type)->payloadSize + (type == 21 ? 200 : 0);
    std::vector<std::uint8_t> packet(12 + payloadSize);
    for (auto& b : packet) {
        b = static_cast<std::uint8_t>(random());
    }
    PutU32(packet, 0, kPacketMagic);
    PutU32(packet, 4, type);
    PutU32(packet, 8, payloadSize);
    if (type == 21) {
        PutU32(packet, 12, payloadSize);
        packet[12 + 6] = 4;  // four frames of 40-byte names
        packet[12 + 7] = 0;
        for (std::size_t frame = 0, at = 12 + 36; frame < 4; ++frame, at += 44) {
            packet[at] = 40;
            packet[at + 1] = 0;
        }
    }
    return packet;
}

void Decode(const std::vector<std::uint8_t>& message)
{
    LLVMFuzzerTestOneInput(message.data(), message.size());
}

TEST(PacketDecoderFuzz, RandomMessages)
{
    std::mt19937 random(kSeed);
    for (int i = 0; i < 3000; ++i) {
        std::vector<std::uint8_t> message(random() % 400);
        for (auto& b : message) {
            b = static_cast<std::uint8_t>(random());
        }
        if (message.size() >= 12 && random() % 2 == 0) {
            // Half of them pass the header checks, to reach the payload decoding.
            PutU32(message, 0, kPacketMagic);
            PutU32(message, 4, random() % 29);
            PutU32(message, 8, static_cast<std::uint32_t>(random() % (message.size() - 11)));
        }
        Decode(message);
    }
}

TEST(PacketDecoderFuzz, MutatedPacketsOfEveryType)
{
    std::mt19937 random(kSeed + 1);
    for (std::uint32_t type = kFirstPacketType; type <= kLastPacketType; ++type) {
        for (int i = 0; i < 40; ++i) {
            std::vector<std::uint8_t> message = WellFormed(type, random);
            switch (random() % 4) {
            case 0:  // flip bytes in the header and the start of the payload
                for (int k = 0; k < 4; ++k) {
                    message[random() % std::min<std::size_t>(message.size(), 64)] ^=
                        static_cast<std::uint8_t>(1u << (random() % 8));
                }
                break;
            case 1:  // cut the message short
                message.resize(random() % message.size());
                break;
            case 2:  // claim any data size
                PutU32(message, 8, static_cast<std::uint32_t>(random()));
                break;
            default:  // random bytes anywhere
                for (int k = 0; k < 16; ++k) {
                    message[random() % message.size()] = static_cast<std::uint8_t>(random());
                }
                break;
            }
            Decode(message);
        }
    }
}

}  // namespace
