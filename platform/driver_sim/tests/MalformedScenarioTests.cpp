// The served program against malformed scenarios and careless requests: each is answered with
// its reason and exit code, and the stand-in goes on serving.

#include "platform/driver_sim/SimConsoleClient.h"
#include "platform/driver_sim/tests/ServedProgram.h"
#include "platform/errors/Win32Error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Morvane::Platform::DriverSim::Testing {
namespace {

std::string Utf16WithBom(const std::string& ascii)
{
    std::string bytes = "\xFF\xFE";
    for (char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// Bytes of the upper half only (no end of line, no '#'), the same on every run.
std::string NoiseBytes(std::size_t count)
{
    std::string bytes;
    std::uint32_t state = 0x2545F491u;
    for (std::size_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes += static_cast<char>(0x80 | (state & 0x7F));
    }
    return bytes;
}

struct MalformedCase {
    const char* name;
    // The scenario file's bytes, or, when the scenario is empty, a request line sent as it is.
    std::function<std::string(const std::filesystem::path& root)> scenario;
    std::string rawRequest;
    int exitCode;
    std::string message;  // found in the program's output (or the raw request's answer)
};

class MalformedScenarios : public ServedProgram {
protected:
    // The answer lines to a request sent as it is.
    std::vector<nlohmann::json> SendRaw(const std::string& request)
    {
        std::vector<nlohmann::json> answers;
        const std::uint32_t status = ExchangeWithConsole(request, [&](std::string_view line) {
            answers.push_back(nlohmann::json::parse(line, nullptr, false));
        });
        EXPECT_EQ(status, Error::Success);
        return answers;
    }

    void ExpectStillServing()
    {
        EXPECT_TRUE(Status().is_object());
        const auto good = Run("replay " + Scenario("good.jsonl", R"({"do":"wait","ms":1})" "\n").string());
        EXPECT_EQ(good.exitCode, 0) << good.output;
    }
};

TEST_F(MalformedScenarios, EachIsAnsweredAndTheStandInGoesOnServing)
{
    const std::vector<MalformedCase> cases = {
        {"smart quotes", [](auto&) { return "{\"do\":\xE2\x80\x9Cstart\xE2\x80\x9D,\"process\":\"a\"}\n"; }, "", 1,
         "line 1: not JSON"},
        {"e acute", [](auto&) { return "{\"do\":\"start\",\xC3\xA9}\n"; }, "", 1, "line 1: not JSON"},
        {"UTF-16 with its byte-order mark", [](auto&) { return Utf16WithBom(R"({"do":"wait","ms":1})" "\n"); }, "", 1,
         "line 1: not JSON"},
        {"random bytes", [](auto&) { return NoiseBytes(4096); }, "", 1, "line 1: not JSON"},
        {"a command of the wrong type", nullptr, R"({"command":7})", 1, "unknown request"},
        {"a name of the wrong type", nullptr, R"({"command":"replay","name":[1],"scenario":"{\"do\":\"wait\",\"ms\":1}"})",
         0, ""},
    };
    for (const MalformedCase& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.scenario) {
            const auto result = Run("replay " + Scenario("case.jsonl", test.scenario(root.Path())).string());
            EXPECT_EQ(result.exitCode, test.exitCode) << result.output;
            EXPECT_NE(result.output.find(test.message), std::string::npos) << result.output;
        } else {
            const auto answers = SendRaw(test.rawRequest);
            ASSERT_FALSE(answers.empty());
            const auto& end = answers.back();
            EXPECT_EQ(end.value("kind", ""), "end") << end;
            EXPECT_EQ(end.value("ok", false), test.exitCode == 0) << end;
            EXPECT_NE(end.value("error", "").find(test.message), std::string::npos) << end;
        }
        ExpectStillServing();
    }
}

}  // namespace
}  // namespace Morvane::Platform::DriverSim::Testing
