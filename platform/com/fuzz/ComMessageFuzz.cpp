// Fuzz entry point of the COM stand-in's message decoder: any bytes either fail to decode or
// decode to a message that encodes back to the same bytes (the format has one spelling).
//
// The normal test program runs it over fixed seeds and their mutations; with -DMORVANE_FUZZ=ON
// and clang it is also the libFuzzer program com_message_fuzzer.

#include "platform/com/ComMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace Morvane::Platform::Com {

int FuzzComMessage(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    if (const std::optional<Message> message = DecodeMessage(bytes)) {
        const std::vector<std::uint8_t> encoded = EncodeMessage(*message);
        if (!std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end())) {
            std::abort();
        }
    }
    return 0;
}

}  // namespace Morvane::Platform::Com

#ifdef MORVANE_LIBFUZZER_MAIN
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return Morvane::Platform::Com::FuzzComMessage(data, size);
}
#endif
