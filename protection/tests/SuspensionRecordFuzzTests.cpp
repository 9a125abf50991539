// The fuzz entry point of the record of suspended processes over its seeds, every cut of them
// (a torn file) and fixed random mutations; the entry point checks what the reading gives.

#include "common/testing/FuzzInputs.h"
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {
int FuzzSuspensionRecord(const std::uint8_t* data, std::size_t size);
}

namespace {

int RunInput(const std::string& input)
{
    return Morvane::Dravik::Tervalis::Protection::FuzzSuspensionRecord(
        reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Pieces that make a record awkward: numbers of every form, the words the entry point replaces,
// types out of place, texts that are no UTF-8.
const char* const Pieces[] = {
    "@held", "@heldticks", "@self", "@selfticks", "@boot", "0", "-1", "1.5", "1e3", "4294967296",
    "18446744073709551616", "true", "null", "[]", "{}", "\"\"", "\"\\ud800\"", "\"\xff\"", ",", ":", "\"hosts\":",
    "\"decided\":", "\"awaitsUser\":true", "\"session\":\"S1\"", "\"stopFailed\":true", "\"injectedCode\":true",
};

TEST(SuspensionRecordFuzz, SeedsTheirCutsAndMutationsAreReadSoundly)
{
    Morvane::Testing::ScopedLogCapture log;
    const std::vector<std::string> seeds = Morvane::Testing::ReadSeeds(MORVANE_SUSPENSION_RECORD_SEEDS);
    ASSERT_GE(seeds.size(), 5u);
    for (const std::string& seed : seeds) {
        EXPECT_EQ(RunInput(seed), 0);
        for (std::size_t length = 0; length < seed.size(); length += 7) {
            EXPECT_EQ(RunInput(seed.substr(0, length)), 0);
        }
        log.Clear();
    }
    std::mt19937 random(1611);
    for (int i = 0; i < 3000; ++i) {
        EXPECT_EQ(RunInput(Morvane::Testing::MutatedText(seeds[random() % seeds.size()], random, Pieces, 12)), 0);
        if (i % 100 == 0) {
            log.Clear();
        }
    }
}

}  // namespace
