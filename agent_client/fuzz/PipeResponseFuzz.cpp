// Fuzz entry point of the reader of the agent core's answers on its named pipe.
//
// The input is parsed whole, then in two pieces the way the pipe client does it (the first
// piece alone, then the whole text again into a fresh answer). Built as a libFuzzer program with
// -DMORVANE_FUZZ=ON and clang; the normal test program runs it, with the address and
// undefined-behaviour sanitizers, over fixed seeds and fixed random and mutated inputs.

#include "agent_client/PipeHttpResponseParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const std::size_t split : {size, size / 2}) {
        Zub::PipeHttpResponse first;
        Zub::PipeHttpResponseParser firstParser;
        firstParser.Parse(first, bytes.substr(0, split));
        Zub::PipeHttpResponse whole;
        Zub::PipeHttpResponseParser parser;
        const Zub::PipeParseResult result = parser.Parse(whole, bytes);
        if (whole.content.size() > Zub::kMaxPipeAnswerBytes ||
            (result == Zub::PipeParseResult::Completed && (whole.statusCode < 100 || whole.statusCode > 999))) {
            std::abort();
        }
    }
    return 0;
}
