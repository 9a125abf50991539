// Runs the fuzz entry point of the pipe answer reader over fixed seeds and a fixed set of random
// and mutated inputs. The program is built with the address and undefined-behaviour sanitizers,
// so an overflow, a read past a buffer or a leak ends it with a failure.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "agent_client/tests/fuzz/FuzzInputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void RunInput(const std::string& input)
{
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

const std::vector<std::string>& Seeds()
{
    static const std::vector<std::string> seeds = {
        "",
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;a=b\r\nWiki\r\n0\r\nX: y\r\n\r\n",
        "HTTP/1.0 200 OK\r\nX-A: b\r\n  continued\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffff\r\nxx",
        "HTTP/12345678901234.99999999999 999 \xff\r\n\r\n",
    };
    return seeds;
}

}  // namespace

TEST(PipeResponseFuzz, SeedsAndTheirPrefixes)
{
    for (const auto& seed : Seeds()) {
        for (std::size_t length = 0; length <= seed.size(); ++length) {
            RunInput(seed.substr(0, length));
        }
    }
}

TEST(PipeResponseFuzz, RandomAndMutatedInputs)
{
    std::mt19937 random(17121);
    const std::string alphabet = "HTP/1.0 2359:;=\r\n\tabcfF-ChunkedContent-Length";
    for (int round = 0; round < 20000; ++round) {
        std::string input;
        if (round % 4 == 0) {
            input.resize(random() % 300);
            for (auto& c : input) {
                c = random() % 2 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
            }
        } else {
            input = Seeds()[random() % Seeds().size()];
            Morvane::Testing::MutateSeed(random, input, alphabet);
        }
        RunInput(input);
    }
}
