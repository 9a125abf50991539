#pragma once

// The incremental reader of an HTTP/1.1 answer on the agent core's pipe: status line, header
// lines, then a body of known length or in chunks.
//
//   PipeHttpResponse response;
//   PipeHttpResponseParser parser;
//   parser.Parse(response, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");   // Completed
//
// Bytes are taken one by one; Parse stops at the byte that completes the answer (later bytes
// are ignored) or at the first byte it cannot accept (Error). Incomplete: every byte was taken
// and more are needed. The reader is strict: a header needs ": " after its name, a name holds
// no separator, the status code has three digits.
//
// Answers are bounded: a Content-Length above kMaxPipeAnswerBytes, a negative one, a chunk size
// above it (or a size line of more than 16 characters), or a body that would grow beyond it is
// an error, so that a hostile answer can neither reserve unbounded memory nor keep the reader
// counting.

#include "agent_client/PipeHttpResponse.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Zub {

inline constexpr std::size_t kMaxPipeAnswerBytes = 1024 * 1024;

enum class PipeParseResult { Completed = 0, Incomplete = 1, Error = 2 };

class PipeHttpResponseParser {
public:
    PipeParseResult Parse(PipeHttpResponse& response, std::string_view bytes);

private:
    bool Step(PipeHttpResponse& response, unsigned char byte, bool& completed);
    bool CompleteHeader(PipeHttpResponse& response);
    void DecideKeepAlive(PipeHttpResponse& response) const;
    bool Append(PipeHttpResponse& response, char byte) const;

    int state_ = 0;
    std::int64_t contentLength_ = 0;
    std::string chunkSizeText_;
    std::int64_t chunkRemainder_ = 0;
    bool chunked_ = false;
};

}  // namespace Zub
