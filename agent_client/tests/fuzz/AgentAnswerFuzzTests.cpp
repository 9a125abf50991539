// Runs the fuzz entry point of the answer readers and token verification over fixed seeds and a
// fixed set of random and mutated inputs. The program is built with the address and
// undefined-behaviour sanitizers, so an overflow, a read past a buffer or a leak ends it with a
// failure.

#include "agent_client/tests/fuzz/FuzzInputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace AgentAnswerFuzz {
const std::string& Token();
const std::string& KeySet();
}  // namespace AgentAnswerFuzz

namespace {

int RunInput(const std::string& input)
{
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

const std::vector<std::string>& Seeds()
{
    static const std::vector<std::string> seeds = {
        "",
        "null",
        R"({"access_token":"a.b.c","expires_in":3600})",
        R"({"client_id":"i","client_secret":"s"})",
        R"({"cloud":true,"server":"https://m/","tenantId":"t","clusterId":"c"})",
        R"({"id":"agent"})",
        R"({"tempDirectory":"C:\\ProgramData\\Quenta\\tmp"})",
        R"({"addresses":[1,"tcp://a",{"x":[]}],"publicKey":"k"})",
        R"({"keys":[{"kid":"a","kty":"RSA","n":"AQAB","e":"AQAB"},2]})",
        AgentAnswerFuzz::KeySet(),
        AgentAnswerFuzz::Token(),
        AgentAnswerFuzz::Token() + "\n" + AgentAnswerFuzz::KeySet(),
        "e30.e30.\n{\"keys\":[{\"kty\":\"RSA\",\"n\":\"\",\"e\":\"\"}]}",
        "7e707",
        std::string(100000, '[') + std::string(100000, ']'),
    };
    return seeds;
}

}  // namespace

TEST(AgentAnswerFuzz, SeedsAndTheirPrefixes)
{
    for (const auto& seed : Seeds()) {
        EXPECT_EQ(RunInput(seed), 0);
        for (std::size_t length = 0; length < std::min<std::size_t>(seed.size(), 200); ++length) {
            RunInput(seed.substr(0, length));
        }
    }
}

TEST(AgentAnswerFuzz, RandomAndMutatedInputs)
{
    const std::vector<std::string> shortSeeds(Seeds().begin(), Seeds().end() - 1);
    std::mt19937 random(17107);
    for (int round = 0; round < 20000; ++round) {
        RunInput(Morvane::Testing::MutatedInput(random, shortSeeds, "{}[]\":,.\\ \nabcdeiknrsty_-AQB0123"));
    }
}
