// Runs the fuzz entry point of the answer readers over fixed seeds and a fixed set of random and
// mutated inputs. The program is built with the address and undefined-behaviour sanitizers, so an
// overflow, a read past a buffer or a leak ends it with a failure.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "agent_client/tests/fuzz/FuzzInputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int RunInput(const std::string& input)
{
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

const std::vector<std::string>& Seeds()
{
    static const std::vector<std::string> seeds = {
        "",
        "HTTP/1.1 401 Unauthorized\nContent-Type: application/json\nX-One:a\nX-Two:  b\n",
        "HTTP/1.1 204 \n\n:\n::\nA:",
        R"({"domain":"Reconnect","code":"INVALID_CLIENT","error":"e","error_description":"d","debug":{"msg":"revproxy: x"}})",
        R"({"code":401,"domain":null,"debug":"x"})",
        R"(["domain"])",
        "{\"domain\":\"\\ud800\"}",
        "{\"a\":\"\xff\xfe\"}",
        "<html>502 Bad Gateway</html>",
        "7e707",
        "junk HTTP/1.x 999 \r\n",
        std::string("HTTP/1.1 200 O\0K\nName\0: v\0", 27),
        std::string(100000, '[') + std::string(100000, ']'),
        "HTTP/1.1 200 " + std::string(200000, 'x'),
        std::string(5000, ':'),
    };
    return seeds;
}

TEST(ResponseFuzz, SeedsAndTheirPrefixes)
{
    for (const auto& seed : Seeds()) {
        EXPECT_EQ(RunInput(seed), 0);
        for (std::size_t length = 0; length < std::min<std::size_t>(seed.size(), 200); ++length) {
            RunInput(seed.substr(0, length));
        }
    }
}

TEST(ResponseFuzz, RandomAndMutatedInputs)
{
    constexpr std::size_t ShortSeeds = 12;  // mutations start from the seeds before the long ones
    std::mt19937 random(17103);
    const std::string alphabet = "{}[]\":,\\ \n\rHTP/1.0923abdmnoecu";
    for (int round = 0; round < 20000; ++round) {
        std::string input;
        if (round % 4 == 0) {
            input.resize(random() % 300);
            for (auto& c : input) {
                c = static_cast<char>(random());
            }
        } else {
            input = Seeds()[random() % ShortSeeds];
            Morvane::Testing::MutateSeed(random, input, alphabet);
        }
        RunInput(input);
    }
}

}  // namespace
