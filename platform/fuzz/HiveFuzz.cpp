// Fuzz entry point of the registry store's file reader.
//
// The input is taken as a hive image without its checksum; the right checksum is appended, so
// that the fuzzer reaches the structure checks behind it. An image that reads must write back
// to the same bytes (apart from nothing: the format has one spelling per hive).
//
// Built as a libFuzzer program (hive_fuzzer) with -DMORVANE_FUZZ=ON and clang; the normal test
// program runs it over mutations of real images.

#include "platform/registry/detail/Hive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Morvane::Platform::Registry::Detail;
    std::vector<std::uint8_t> image(data, data + size);
    const std::uint64_t checksum = HiveChecksum(image.data(), image.size());
    for (int i = 0; i < 8; ++i) {
        image.push_back(static_cast<std::uint8_t>(checksum >> (8 * i)));
    }
    if (auto hive = ParseHive(image.data(), image.size())) {
        if (SerializeHive(*hive) != image) {
            std::abort();
        }
    }
    return 0;
}
