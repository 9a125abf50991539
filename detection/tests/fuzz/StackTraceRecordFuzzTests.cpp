// Runs the fuzz entry point of the stack-trace record parser over fixed seeds and a fixed set
// of random and mutated inputs. The program is built with the address and undefined-behaviour
// sanitizers, so an overflow, a read past a buffer or a leak ends it with a failure.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "agent_client/tests/fuzz/FuzzInputs.h"
#include "detection/tests/StackRecordBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Morvane::Dravik::Tervalis::Protection::Testing::StackRecordBuilder;

void RunInput(const std::string& input)
{
    // A copy of exactly the input's bytes, so that a read past them is seen.
    const std::vector<std::uint8_t> bytes(input.begin(), input.end());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

std::string Text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> Seeds()
{
    return {
        Text(StackRecordBuilder().Anomaly(2).Utf16(u"\\Windows\\System32\\NTDLL.DLL").Narrow("C:\\kernel32.dll").Bytes()),
        Text(StackRecordBuilder().Utf16(u"a").Bytes()),
        Text(StackRecordBuilder().Narrow("\xE9\xFF\\x.dll").Utf16(u"").Narrow("").Bytes()),
        Text(StackRecordBuilder().Utf16(u"a.dll").Entry(200, 0).Raw("xy").SizeField(1000).Bytes()),
        Text(StackRecordBuilder().Utf16(u"a.dll").Utf16(u"b.dll").SizeField(50).Bytes()),
        Text(StackRecordBuilder().SizeField(0xFFFFFFFF).Entry(0xFFFF, 1).Raw("abc").Bytes()),
    };
}

TEST(StackTraceRecordFuzz, SeedsAndTheirPrefixes)
{
    for (const auto& seed : Seeds()) {
        for (std::size_t length = 0; length <= seed.size(); ++length) {
            RunInput(seed.substr(0, length));
        }
    }
}

TEST(StackTraceRecordFuzz, RandomAndMutatedInputs)
{
    std::mt19937 random(32104);
    const auto seeds = Seeds();
    const std::string alphabet("\x00\x01\x02\x04\x24\x2A\x5C\xFF\xFE" "abc.dl", 15);
    for (int round = 0; round < 20000; ++round) {
        RunInput(Morvane::Testing::MutatedInput(random, seeds, alphabet));
    }
}

}  // namespace
