// Runs the fuzz entry point of model loading over fixed seeds (the model fixtures as texts and
// packed as settings documents carry them) and a fixed set of random and mutated inputs. The
// program is built with the address and undefined-behaviour sanitizers, so an overflow, a read
// past a buffer or a leak ends it with a failure.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agent_client/tests/fuzz/FuzzInputs.h"
#include "common/testing/FileText.h"
#include "detection/tests/MlModelDocuments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using namespace Morvane::Dravik::Tervalis::Protection::Testing;

void RunInput(const std::string& input)
{
    const std::vector<std::uint8_t> bytes(input.begin(), input.end());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

std::vector<std::string> Seeds()
{
    const std::string fourTrees =
        Morvane::Testing::ReadFileText(std::filesystem::path(MORVANE_DETECTION_FIXTURES) / "four_trees.txt");
    return {
        fourTrees,
        OneLeafRegression(0.25),
        FirstNameRegression(1.0, 0.0),
        PackModel("ntdll.dll,kernel32.dll", fourTrees),
        PackModel("ntdll.dll", OneLeafRegression(0.5)),
        PackBytes("a.dll,b.dll"),
    };
}

TEST(ModelTextFuzz, Seeds)
{
    for (const auto& seed : Seeds()) {
        RunInput(seed);
    }
}

TEST(ModelTextFuzz, RandomAndMutatedInputs)
{
    std::mt19937 random(32105);
    const auto seeds = Seeds();
    const std::string alphabet = "0123456789-=. \n:_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/";
    for (int round = 0; round < 20000; ++round) {
        RunInput(Morvane::Testing::MutatedInput(random, seeds, alphabet));
    }
}

}  // namespace
