/*
 * Loads seed files and derives changed inputs from them. All chance comes from the caller's
 * generator, so the same seeds and generator state give the same inputs again.
 */
#include "common/testing/FuzzInputs.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace Morvane::Testing {

std::vector<std::string> ReadSeeds(const std::filesystem::path& folder)
{
    std::vector<std::string> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream stream(entry.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
    // A directory is listed in no fixed order; without the sort an index could pick another seed
    // on another machine.
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

std::string MutatedText(std::string input, std::mt19937& random, std::span<const char* const> pieces,
                        std::size_t maxCut)
{
    const int steps = 1 + static_cast<int>(random() % 4);
    for (int step = 0; step < steps; ++step) {
        // The + 1 lets a piece go in at the very end and keeps the modulo valid for an empty
        // input.
        const std::size_t at = random() % (input.size() + 1);
        switch (random() % 3) {
        case 0:
            if (!input.empty()) {
                // The mask is 1 to 255, so the byte really changes.
                input[random() % input.size()] ^= static_cast<char>(1 + random() % 255);
            }
            break;
        case 1:
            input.erase(at, random() % maxCut);
            break;
        default: {
            const std::string piece = pieces[random() % pieces.size()];
            input.insert(at, piece.empty() ? std::string(1, '\0') : piece);
            break;
        }
        }
    }
    return input;
}

}  // namespace Morvane::Testing
