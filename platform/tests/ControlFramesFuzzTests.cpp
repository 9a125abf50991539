// The fuzz entry point of the control device's receiver over its seeds (whole messages, runs of
// zeros within and at the end, overlapping fragments, a run past the end, a body over the bound, an
// empty packet, a fragment too long) and fixed random mutations of them; the entry point checks
// each message received against its packets.

#include "common/testing/FuzzInputs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Morvane::Platform::Device {
int FuzzControlFrames(const std::uint8_t* data, std::size_t size);
}

namespace {

int RunInput(const std::string& input)
{
    return Morvane::Platform::Device::FuzzControlFrames(reinterpret_cast<const std::uint8_t*>(input.data()),
                                                        input.size());
}

// Changes a byte, most often within a fragment's header (sizes, offsets, flags), or joins the
// packets of two seeds.
std::string Mutated(const std::vector<std::string>& seeds, std::mt19937& random)
{
    std::string input = seeds[random() % seeds.size()];
    if (random() % 8 == 0) {
        const std::string& other = seeds[random() % seeds.size()];
        input += other.substr(1);
    }
    const int steps = 1 + static_cast<int>(random() % 3);
    for (int step = 0; step < steps && !input.empty(); ++step) {
        const std::size_t at = random() % input.size();
        switch (random() % 3) {
        case 0: input[at] = static_cast<char>(random()); break;
        case 1: input[at] ^= static_cast<char>(1u << (random() % 8)); break;
        default: input[at] = static_cast<char>(input[at] + 1); break;
        }
    }
    return input;
}

TEST(ControlFramesFuzz, SeedsAndTheirMutationsAreReceivedAsTheirPacketsMakeThem)
{
    const std::vector<std::string> seeds = Morvane::Testing::ReadSeeds(MORVANE_CONTROL_FRAMES_SEEDS);
    ASSERT_GE(seeds.size(), 8u);
    for (const std::string& seed : seeds) {
        EXPECT_EQ(RunInput(seed), 0);
        for (std::size_t length = 0; length < seed.size(); ++length) {
            EXPECT_EQ(RunInput(seed.substr(0, length)), 0);
        }
    }
    std::mt19937 random(3107);
    for (int i = 0; i < 3000; ++i) {
        EXPECT_EQ(RunInput(Mutated(seeds, random)), 0);
    }
}

}  // namespace
