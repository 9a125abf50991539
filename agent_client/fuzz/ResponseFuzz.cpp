// Fuzz entry point of the readers of what the agent core answers: the error body reader and the
// response's status text and header walk, through the entries a caller uses.
//
// The input is both an error body and, split at its line breaks, the header lines of a response
// (the first one the status line). Built as a libFuzzer program with -DMORVANE_FUZZ=ON and clang;
// the normal test program runs it, with the address and undefined-behaviour sanitizers, over
// fixed seeds and fixed random and mutated inputs.

#include "agent_client/ServerError.h"
#include "agent_client/Zub.h"
#include "agent_client/ZubResponse.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Discard(const char*, void*) {}

void CountHeader(const char* name, const char* value, void* count)
{
    *static_cast<std::size_t*>(count) += std::string_view(name).size() + std::string_view(value).size();
}

std::vector<std::string> LinesOf(std::string_view bytes)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = bytes.find('\n', start);
        lines.emplace_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return lines;
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        zub_error_free(zub_set_log_callback(Discard, nullptr));
        return true;
    }();
    (void)quiet;

    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Zub::ServerError error = Zub::ParseServerError(bytes);
    (void)error;

    ZubResponse response;
    response.body = std::string(bytes);
    response.headers = LinesOf(bytes);

    std::size_t length = 0;
    char small[4];
    zub_error_free(zub_response_get_status_message(&response, small, sizeof small, &length));
    if (length > sizeof small) {
        std::vector<char> exact(length);
        zub_error_free(zub_response_get_status_message(&response, exact.data(), exact.size(), &length));
    }
    std::size_t count = 0;
    zub_error_free(zub_response_for_each_header(&response, CountHeader, &count));
    return 0;
}
