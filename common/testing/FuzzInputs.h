#pragma once

// Test helpers for the tests that run a fuzz entry point over fixed inputs: the seeds committed
// beside it, and fixed mutations of them.
//
//   const std::vector<std::string> seeds = ReadSeeds(MORVANE_..._SEEDS);
//   std::mt19937 random(2112);
//   const std::string input = MutatedText(seeds[random() % seeds.size()], random, Pieces);

#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace Morvane::Testing {

// The contents of the files of the folder, in the order of their contents.
std::vector<std::string> ReadSeeds(const std::filesystem::path& folder);

// The input with one to four changes: a byte changed, up to maxCut bytes cut out, or one of the
// pieces put in (an empty piece puts in a NUL).
std::string MutatedText(std::string input, std::mt19937& random, std::span<const char* const> pieces,
                        std::size_t maxCut = 8);

}  // namespace Morvane::Testing
