// libFuzzer entry point: one port message body through the packet decoder. Every decoded text
// and byte range is read in full, so that a span reaching past its buffer shows up under the
// address sanitizer.

#include "kernel/win/vardeno/dll/NotificationDecoder.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

namespace {

using namespace Morvane::Kernel::Vardeno::Driver::Api;

// Sums every byte a decoded notification exposes.
struct FieldToucher {
    std::uint64_t sum = 0;

    template <class Payload, class Value>
    void operator()(const char*, const Payload&, const Value& value)
    {
        if constexpr (std::is_same_v<Value, std::u16string>) {
            for (char16_t unit : value) {
                sum += unit;
            }
        } else {
            sum += value;
        }
    }
    template <class Offset, class Size, class Area>
    void Range(const char*, const Offset&, const Size&, const Area&, const DataRange& range)
    {
        sum += range.offset + range.size;
        for (std::byte b : range.data) {
            sum += static_cast<std::uint8_t>(b);
        }
    }
    void Touch(std::span<const std::byte> bytes)
    {
        for (std::byte b : bytes) {
            sum += static_cast<std::uint8_t>(b);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto body = std::as_bytes(std::span<const std::uint8_t>(data, size));
    const DecodedPacket packet = DecodePacket(body);
    if (!packet.notification) {
        return 0;
    }
    FieldToucher toucher;
    std::visit(
        [&toucher](const auto& notification) {
            using N = std::decay_t<decltype(notification)>;
            if constexpr (std::is_same_v<N, StackTraceInfoNotification>) {
                toucher.Touch(notification.record);
                for (const StackFrame& frame : notification.frames) {
                    toucher.Touch(frame.name);
                }
            } else {
                // Map pairs each field with a payload field; the toucher reads only the
                // notification side, so one zero payload per type serves every input.
                using Payload = typename PacketTraits<kPacketTypeOf<N>>::Payload;
                static const auto* payload = new Payload{};
                N::Map(*payload, notification, toucher);
            }
        },
        *packet.notification);
    volatile std::uint64_t sink = toucher.sum;
    (void)sink;
    return 0;
}
