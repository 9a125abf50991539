#pragma once

// The agent core's answer on its named pipe, as PipeHttpResponseParser fills it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Zub {

struct PipeHttpResponse {
    std::int32_t versionMajor = 0;
    std::int32_t versionMinor = 0;
    // In arrival order, duplicates kept.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body after length or chunk decoding.
    std::vector<char> content;
    bool keepAlive = false;
    std::uint32_t statusCode = 0;
    std::string statusText;
};

}  // namespace Zub
