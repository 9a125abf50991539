/*
 * Runs the fuzz entry point inside an ordinary test, so that the readers meet damaged input
 * without a fuzzing engine. Each seed is fed whole, then cut short at many lengths, and then 3000
 * random or mutated inputs follow. Only whole seeds have their return value checked; for the rest
 * the test needs the call to come back without a crash or an escaping exception.
 */
#include "common/testing/FileText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Declared by hand because the libFuzzer entry point is found by its C name and comes with no
// header.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int Feed(const std::string& input)
{
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

const std::vector<std::string>& Seeds()
{
    static const std::vector<std::string> seeds = {
        Morvane::Testing::ReadFileText(MORVANE_PROTOCOL_FIXTURE_DIR "/policy-update.json"),
        R"({"additions": [{"path": "C:\\a.exe"}, {"connection": {"hostName": "srv", "userName": "ann"}}],
            "removals": {"b": {"path": 12}, "a": null}})",
        R"([{"name": "telemetry", "data": "e30="}, {"name": 1}])",
        R"({"storageSize": 1.9e12, "recoveredFilesFolder": "C:\\R\u00e9", "passwordHash": "5e88"})",
        R"({"threatId": 4294967296, "action": "RestoreFiles"} // trailing)",
        R"(/* c */ {"state": "removing", "subject": {"id": 5, "settings": []}})",
        "/history?limit=-5&offset=1&before=2147483648",
        "/graphs?limit= 12abc#x",
        "/icons/QzpcVXNlcnNcWm/DqVxtaW5lci5leGU=?s=32",
        "/api/tervalis/v2/useraction/threat/17/affectedFiles",
        std::string(3000, '[') + std::string(3000, ']'),
        "",
    };
    return seeds;
}

TEST(RequestReadersFuzz, SeedsTheirPrefixesAndMutationsAreReadWithoutFault)
{
    for (const auto& seed : Seeds()) {
        // The last seed is empty on purpose and is recognised by its address, so any other empty
        // seed means that the fixture file gave no text.
        ASSERT_FALSE(seed.empty() && &seed != &Seeds().back()) << "a fixture could not be read";
        EXPECT_EQ(Feed(seed), 0);
        for (std::size_t length = 0; length < seed.size() && length < 400; length += 5) {
            Feed(seed.substr(0, length));
        }
    }
    // The fixed seed makes each run produce the same sequence, so a failing round can be repeated.
    std::mt19937 random(20261213);
    for (int round = 0; round < 3000; ++round) {
        std::string input = Seeds()[random() % Seeds().size()];
        if (input.empty() || round % 10 == 0) {
            input.resize(random() % 300);
            for (char& c : input) {
                c = static_cast<char>(random());
            }
        } else {
            const int changes = 1 + static_cast<int>(random() % 4);
            // Erasing can use up the input, and the modulo below would then divide by zero, so the
            // loop stops early.
            for (int i = 0; i < changes && !input.empty(); ++i) {
                const std::size_t position = random() % input.size();
                switch (random() % 5) {
                case 0: input[position] = static_cast<char>(random()); break;
                case 1: input.erase(position, 1 + random() % 8); break;
                case 2: input.insert(position, input.substr(position, random() % 16)); break;
                case 3: input.insert(position, std::to_string(static_cast<std::int64_t>(random()) << (random() % 40))); break;
                // Eleven characters of JSON and URL syntax; the modulo keeps the terminating null
                // out of the choice.
                default: input[position] = "{}[]\",:-/=\\"[random() % 11]; break;
                }
            }
        }
        Feed(input);
    }
}

}  // namespace
