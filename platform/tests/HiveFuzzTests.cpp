/*
 * Builds one registry hive image through the public registry calls, then feeds it to the fuzz
 * entry point whole, cut short and randomly altered. The inputs carry no assertions here, so the
 * test shows a failure only through what the entry point does with them.
 */
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/registry/detail/Hive.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace Morvane::Platform::Registry {
namespace {

// A real image without its checksum, holding nested keys and values of several types.
std::vector<std::uint8_t> SeedImage()
{
    Morvane::Testing::ScopedMachineRoot root;
    Key key;
    EXPECT_EQ(CreateKey(LocalMachine(), L"SOFTWARE\\A\\B", Access::AllAccess, key), Error::Success);
    EXPECT_EQ(SetValue(key, L"s", ValueType::String, StringImage(L"text")), Error::Success);
    EXPECT_EQ(SetValue(key, L"d", ValueType::Dword, DwordImage(7)), Error::Success);
    EXPECT_EQ(CreateKey(LocalMachine(), L"SOFTWARE\\C", Access::AllAccess, key), Error::Success);
    std::ifstream in(HiveFile(Root::LocalMachine), std::ios::binary);
    std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Takes off the eight checksum bytes at the end. The subtraction is unsigned, so the file must
    // hold at least eight bytes.
    image.resize(image.size() - 8);
    return image;
}

TEST(HiveFuzz, MutatedImagesNeverCrashAndReadableOnesWriteBackUnchanged)
{
    const std::vector<std::uint8_t> seed = SeedImage();
    ASSERT_GT(seed.size(), 40u);
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    // Gives each proper prefix, from no bytes at all to one byte short of the whole.
    for (std::size_t length = 0; length < seed.size(); ++length) {
        LLVMFuzzerTestOneInput(seed.data(), length);
    }
    // The fixed seed makes each run try the same inputs, so a failing round can be repeated.
    std::mt19937 random(20240601);
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> input = seed;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) {
            const std::size_t position = random() % input.size();
            switch (random() % 3) {
            // Flips a single bit: a shift of 3 turns 0x41 into 0x49.
            case 0: input[position] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
            case 1: input[position] = static_cast<std::uint8_t>(random()); break;
            default: input[position] = 0xFF; break;
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}

}  // namespace
}  // namespace Morvane::Platform::Registry
