#pragma once

// Inputs for the test runs of the fuzz entry points: a random input or a seed changed in a few
// places, from a fixed random series so that every run meets the same inputs.
//
//   std::mt19937 random(17107);
//   for (int round = 0; round < 20000; ++round) {
//       RunInput(MutatedInput(random, seeds, "{}[]\":,"));
//   }
//
// Every fourth input is random bytes (up to 300); the others are a seed with one to six
// characters replaced, inserted or runs of up to eight erased, the new characters half from the
// alphabet and half random bytes.

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Testing {

// Changes a seed in one to six places: a character replaced or inserted (half from the alphabet,
// half random bytes), or a run of up to eight erased.
inline void MutateSeed(std::mt19937& random, std::string& input, std::string_view alphabet)
{
    for (int change = 1 + static_cast<int>(random() % 6); change > 0; --change) {
        const std::size_t at = input.empty() ? 0 : random() % input.size();
        const char c = random() % 2 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
        switch (random() % 3) {
        case 0:
            if (!input.empty()) {
                input[at] = c;
            }
            break;
        case 1: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default:
            if (!input.empty()) {
                input.erase(at, 1 + random() % 8);
            }
            break;
        }
    }
}

inline std::string MutatedInput(std::mt19937& random, const std::vector<std::string>& seeds, std::string_view alphabet)
{
    std::string input;
    if (random() % 4 == 0) {
        input.resize(random() % 300);
        for (auto& c : input) {
            c = static_cast<char>(random());
        }
        return input;
    }
    input = seeds[random() % seeds.size()];
    MutateSeed(random, input, alphabet);
    return input;
}

}  // namespace Morvane::Testing
