/*
 * Runs the fuzz target as an ordinary test, without a fuzzing engine. It feeds the seed requests
 * and their prefixes first, then 2000 mutated or random inputs. Beyond the seeds' return value and
 * two log lines nothing is asserted: a fault shows as a crash or a sanitizer's report.
 */
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Name, signature and C linkage are those that libFuzzer expects of its entry point.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int Feed(const std::string& input)
{
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

const std::vector<std::string>& Seeds()
{
    static const std::vector<std::string> seeds = {
        "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "GET /a HTTP/1.1\r\n\r\nGET /b?c=d#e HTTP/1.1\r\nConnection: close\r\n\r\n",
        "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
        "PUT /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nHEAD / HTTP/1.0\r\n\r\n",
        "DELETE /x HTTP/1.1\r\nAuthorization: a\r\nauthorization: b\r\nX-A: 1\r\nX-A: 2\r\n\r\n",
        "POST /big HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
        "GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\n\r\n",
        "",
    };
    return seeds;
}

TEST(RequestSessionFuzz, SeedsTheirPrefixesAndMutationsAreReadWithoutFault)
{
    Morvane::Testing::ScopedLogCapture quiet;
    for (const auto& seed : Seeds()) {
        EXPECT_EQ(Feed(seed), 0);
        // Lengths 0, 7, 14 up to 196 cut requests off mid-line; the cap keeps the 9000-byte header
        // from adding over a thousand more.
        for (std::size_t length = 0; length < seed.size() && length < 200; length += 7) {
            Feed(seed.substr(0, length));
        }
    }
    // The seeds reach the session's refusals, not only its happy path.
    EXPECT_TRUE(quiet.ContainsSubstring("[http] Refused request body over 8388608 bytes"));
    EXPECT_TRUE(quiet.ContainsSubstring("[http] Failed to read request (beast.http:"));
    // The fixed seed gives the same inputs in each run, so a failure can be repeated.
    std::mt19937 random(20261213);
    for (int round = 0; round < 2000; ++round) {
        std::string input = Seeds()[random() % Seeds().size()];
        // An empty seed has no position to change, so it becomes random bytes, as does every tenth
        // round.
        if (input.empty() || round % 10 == 0) {
            input.resize(random() % 300);
            for (char& c : input) {
                c = static_cast<char>(random());
            }
        } else {
            const int changes = 1 + static_cast<int>(random() % 4);
            for (int i = 0; i < changes; ++i) {
                const std::size_t position = random() % input.size();
                switch (random() % 4) {
                case 0: input[position] = static_cast<char>(random()); break;
                case 1: input.erase(position, 1 + random() % 8); break;
                case 2: input.insert(position, input.substr(position, random() % 16)); break;
                // These six characters include HTTP's line ends and separators, so they tend to
                // shift where parts begin.
                default: input[position] = "\r\n:; 0"[random() % 6]; break;
                }
                // An erase can empty the input, and the next change would then take a remainder by
                // zero.
                if (input.empty()) {
                    break;
                }
            }
        }
        Feed(input);
    }
}

}  // namespace
