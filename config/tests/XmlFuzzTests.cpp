#include <cstdint>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/LogCapture.h"
#include "config/tests/FuzzSeeds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace Morvane::Dravik::Testing {
namespace {

// Sends the standard streams nowhere while it lives (the parser reports every diagnostic).
class ScopedSilentStreams {
public:
    ScopedSilentStreams() : out_(std::cout.rdbuf(sink_.rdbuf())), error_(std::cerr.rdbuf(sink_.rdbuf())) {}
    ~ScopedSilentStreams()
    {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(error_);
    }

private:
    std::ostringstream sink_;
    std::streambuf* out_;
    std::streambuf* error_;
};

int RunInput(const std::string& input)
{
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string Mutate(std::string input, std::mt19937& random, const std::vector<std::string>& seeds)
{
    const auto pick = [&random](std::size_t bound) { return bound == 0 ? 0 : random() % bound; };
    const int steps = 1 + static_cast<int>(pick(4));
    for (int step = 0; step < steps; ++step) {
        const std::size_t at = pick(input.size() + 1);
        switch (pick(6)) {
        case 0:  // flip a byte
            if (!input.empty()) {
                input[pick(input.size())] ^= static_cast<char>(1 + pick(255));
            }
            break;
        case 1:  // cut a range
            input.erase(at, pick(32));
            break;
        case 2:  // repeat a range
            input.insert(at, input.substr(pick(input.size() + 1), pick(64)));
            break;
        case 3: {  // insert markup
            static const char* const tokens[] = {"<", ">", "</", "/>", "&", "&amp;", "xsi:type=\"cfg:", "\"",
                                                 "<!--", "<![CDATA[", "]]>", "\xff", "\xc3", "<!DOCTYPE a>", ":",
                                                 "xmlns:x=\"urn:x\"", "<Version>", "4294967296", "-1"};
            input.insert(at, tokens[pick(std::size(tokens))]);
            break;
        }
        case 4:  // splice in part of another seed
        {
            const std::string& other = seeds[pick(seeds.size())];
            input.insert(at, other.substr(pick(other.size() + 1), pick(128)));
            break;
        }
        default:  // truncate
            input.resize(at);
            break;
        }
    }
    return input;
}

// The fuzz entry point over its seeds and a fixed set of random and mutated inputs: no
// crash, no exception, no hang.
TEST(XmlDocumentFuzz, SurvivesSeedsRandomAndMutatedInputs)
{
    Morvane::Testing::ScopedLogCapture capture;
    ScopedSilentStreams silent;
    const std::vector<std::string> seeds = FuzzSeeds();
    for (const auto& seed : seeds) {
        ASSERT_EQ(RunInput(seed), 0);
    }
    std::mt19937 random(20240601);
    for (int i = 0; i < 200; ++i) {
        std::string input(random() % 300, '\0');
        for (auto& byte : input) {
            byte = static_cast<char>(random());
        }
        ASSERT_EQ(RunInput(input), 0);
    }
    for (int i = 0; i < 1200; ++i) {
        ASSERT_EQ(RunInput(Mutate(seeds[random() % seeds.size()], random, seeds)), 0);
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Testing
