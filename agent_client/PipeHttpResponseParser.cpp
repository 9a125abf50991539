/*
 * Reads an HTTP answer as a state machine, one byte at a time. Parse feeds Step, which checks the
 * byte against state_, stores what belongs in the response and moves state_ on. CompleteHeader
 * picks the body's framing out of the headers as their values end, and DecideKeepAlive runs when
 * the header block is over. The body then follows contentLength_ or, with chunked_ set, a cycle of
 * size line and data. Progress lives in both the parser and the response, so the two must start
 * fresh together and stay paired until the answer is complete.
 */
#include "agent_client/PipeHttpResponseParser.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

namespace Zub {

namespace {

// Numbers in the status line stop growing here; none of them is useful beyond it.
constexpr std::int32_t kNumberCeiling = 1'000'000;

bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}
bool IsHigh(unsigned char c)
{
    return c >= 128;
}
bool IsControl(unsigned char c)
{
    return c < 32 || c == 127;
}
bool IsAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsSeparator(unsigned char c)
{
    return std::string_view("()<>@,;:\\\"/[]?={} \t").find(static_cast<char>(c)) != std::string_view::npos;
}
// Decides what a header name may hold: "Content-Length" passes, since "-" is not a separator,
// while a blank inside a name is refused.
bool IsTokenByte(unsigned char c)
{
    return !IsHigh(c) && !IsControl(c) && !IsSeparator(c);
}

bool SameText(std::string_view left, std::string_view right)
{
    // The sizes are compared first because std::equal reads as many characters from the right side
    // as the left one has. The casts keep bytes above 127 from reaching tolower as negative
    // numbers, which is undefined.
    return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::int32_t Grow(std::int32_t value, unsigned char digit)
{
    // With value at most 1,000,000 the product stays near 10 million, so the int32 cannot overflow
    // however many digits arrive.
    return std::min(kNumberCeiling, value * 10 + (digit - '0'));
}

// Leading blanks, an optional sign and the leading digits, as atoi reads them; nothing when the
// value leaves [-kMaxPipeAnswerBytes, kMaxPipeAnswerBytes].
std::optional<std::int64_t> ReadLength(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    std::int64_t value = 0;
    for (; at < text.size() && IsDigit(static_cast<unsigned char>(text[at])); ++at) {
        value = value * 10 + (text[at] - '0');
        // Tested after every digit, so the value stays small enough that the next multiplication
        // cannot overflow. "1048576" is accepted, "1048577" gives nothing.
        if (value > static_cast<std::int64_t>(kMaxPipeAnswerBytes)) {
            return std::nullopt;
        }
    }
    return negative ? -value : value;
}

// The leading hexadecimal digits (none read as 0); nothing when the size is beyond the bound.
std::optional<std::int64_t> ReadChunkSize(std::string_view text)
{
    std::int64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            // Size lines may hold any letter or digit, and the number ends at the first one that
            // is not hexadecimal: "1a" gives 26, "1g" gives 1.
            break;
        }
        value = value * 16 + digit;
        if (value > static_cast<std::int64_t>(kMaxPipeAnswerBytes)) {
            return std::nullopt;
        }
    }
    return value;
}

// Bounds the text itself, since leading zeros would let it grow without raising the value.
constexpr std::size_t kMaxChunkSizeText = 16;

}  // namespace

// Can be called again with the next bytes after Incomplete, as state_ and the counters carry over.
// Bytes that were already taken must not be passed to the same parser twice.
PipeParseResult PipeHttpResponseParser::Parse(PipeHttpResponse& response, std::string_view bytes)
{
    for (char byte : bytes) {
        bool completed = false;
        if (!Step(response, static_cast<unsigned char>(byte), completed)) {
            return PipeParseResult::Error;
        }
        if (completed) {
            return PipeParseResult::Completed;
        }
    }
    return PipeParseResult::Incomplete;
}

bool PipeHttpResponseParser::Append(PipeHttpResponse& response, char byte) const
{
    // Limits the sum of all chunks; the check on a single chunk's size alone would let many small
    // ones add up.
    if (response.content.size() >= kMaxPipeAnswerBytes) {
        return false;
    }
    response.content.push_back(byte);
    return true;
}

bool PipeHttpResponseParser::CompleteHeader(PipeHttpResponse& response)
{
    // Works on the newest header, so it must run right when its value ends. With repeated
    // Content-Length headers the last one counts.
    const auto& [name, value] = response.headers.back();
    if (SameText(name, "Content-Length")) {
        const std::optional<std::int64_t> length = ReadLength(value);
        if (!length || *length < 0) {
            return false;
        }
        contentLength_ = *length;
        // The length was checked above, so at most 1 MiB is reserved.
        response.content.reserve(static_cast<std::size_t>(contentLength_));
    } else if (SameText(name, "Transfer-Encoding") && SameText(value, "chunked")) {
        chunked_ = true;
    }
    return true;
}

void PipeHttpResponseParser::DecideKeepAlive(PipeHttpResponse& response) const
{
    for (const auto& [name, value] : response.headers) {
        if (SameText(name, "Connection")) {
            // The first Connection header decides and later ones are not looked at. Without one,
            // version 1.1 gives true and 1.0 gives false.
            response.keepAlive = SameText(value, "Keep-Alive");
            return;
        }
    }
    response.keepAlive = (response.versionMajor == 1 && response.versionMinor == 1) || response.versionMajor > 1;
}

// Returns false for a byte the current state cannot accept. States 0 to 8 read the protocol and
// version, 9 to 13 the status line's rest, 14 to 20 the headers, 21 a body of known length, 22 to
// 25 a chunk's size line, 26 to 29 what follows the last chunk, and 30 to 32 chunk data with its
// line end.
bool PipeHttpResponseParser::Step(PipeHttpResponse& response, unsigned char c, bool& completed)
{
    const char byte = static_cast<char>(c);
    switch (state_) {
    case 0: case 1: case 2: case 3: {
        static constexpr char kStart[] = "HTTP";
        // The state number doubles as the index of the expected letter.
        if (byte != kStart[state_]) {
            return false;
        }
        ++state_;
        return true;
    }
    case 4:
        if (byte != '/') {
            return false;
        }
        response.versionMajor = 0;
        response.versionMinor = 0;
        state_ = 5;
        return true;
    case 5:
        if (!IsDigit(c)) {
            return false;
        }
        response.versionMajor = c - '0';
        state_ = 6;
        return true;
    case 6:
        if (byte == '.') {
            state_ = 7;
            return true;
        }
        if (!IsDigit(c)) {
            return false;
        }
        response.versionMajor = Grow(response.versionMajor, c);
        return true;
    case 7:
        if (!IsDigit(c)) {
            return false;
        }
        response.versionMinor = c - '0';
        state_ = 8;
        return true;
    case 8:
        if (byte == ' ') {
            response.statusCode = 0;
            state_ = 9;
            return true;
        }
        if (!IsDigit(c)) {
            return false;
        }
        response.versionMinor = Grow(response.versionMinor, c);
        return true;
    case 9:
        if (!IsDigit(c)) {
            return false;
        }
        response.statusCode = c - '0';
        state_ = 10;
        return true;
    case 10:
        if (IsDigit(c)) {
            response.statusCode = static_cast<std::uint32_t>(Grow(static_cast<std::int32_t>(response.statusCode), c));
            return true;
        }
        // The range is tested at the blank, once the number is complete: "20 " and "1000 " both
        // fail here.
        if (byte != ' ' || response.statusCode < 100 || response.statusCode > 999) {
            return false;
        }
        state_ = 11;
        return true;
    case 11:
    case 12:
        if (byte == '\r') {  // the reason may be empty
            state_ = 13;
            return true;
        }
        if (IsHigh(c)) {
            return false;
        }
        response.statusText.push_back(byte);
        state_ = 12;
        return true;
    case 13:
        if (byte != '\n') {
            return false;
        }
        state_ = 14;
        return true;
    case 14:
        if (byte == '\r') {
            state_ = 20;
            return true;
        }
        // A line that begins with a blank continues the previous header's value, so there must
        // already be a header to add to.
        if ((byte == ' ' || byte == '\t') && !response.headers.empty()) {
            state_ = 15;
            return true;
        }
        if (!IsTokenByte(c)) {
            return false;
        }
        response.headers.emplace_back(std::string(1, byte), std::string());
        state_ = 16;
        return true;
    case 15:
        if (byte == ' ' || byte == '\t') {
            return true;
        }
        if (byte == '\r') {
            state_ = 19;
            return true;
        }
        if (IsControl(c)) {
            return false;
        }
        response.headers.back().second.push_back(byte);
        state_ = 18;
        return true;
    case 16:
        if (byte == ':') {
            state_ = 17;
            return true;
        }
        if (!IsTokenByte(c)) {
            return false;
        }
        response.headers.back().first.push_back(byte);
        return true;
    case 17:
        // Exactly one blank is dropped here. Further ones become part of the value, which is why
        // ReadLength skips leading blanks.
        if (byte != ' ') {
            return false;
        }
        state_ = 18;
        return true;
    case 18:
        if (byte == '\r') {
            state_ = 19;
            return CompleteHeader(response);
        }
        if (IsControl(c)) {
            return false;
        }
        response.headers.back().second.push_back(byte);
        return true;
    case 19:
        if (byte != '\n') {
            return false;
        }
        state_ = 14;
        return true;
    case 20:
        DecideKeepAlive(response);
        // Tested before the length, so chunked framing wins when both headers are present.
        if (chunked_) {
            state_ = 22;
            return true;
        }
        // Also the case without a Content-Length header, as the field starts at 0: the answer ends
        // with the blank line and has no body.
        if (contentLength_ == 0) {
            completed = byte == '\n';
            return completed;
        }
        state_ = 21;
        return true;
    case 21:
        if (!Append(response, byte)) {
            return false;
        }
        // The count is above 0 on entry to this state, so it reaches 0 exactly on the body's last
        // byte.
        completed = --contentLength_ == 0;
        return true;
    case 22:
        if (IsAlnum(c)) {
            if (chunkSizeText_.size() >= kMaxChunkSizeText) {
                return false;
            }
            chunkSizeText_.push_back(byte);
            return true;
        }
        if (byte == ';') {
            state_ = 23;
            return true;
        }
        if (byte == '\r') {
            state_ = 25;
            return true;
        }
        return false;
    // A chunk extension such as ";name=value" is checked and dropped. State 23 is before the "="
    // and 24 after it, where a second "=" is refused.
    case 23:
    case 24:
        if (IsAlnum(c) || byte == ' ') {
            return true;
        }
        if (state_ == 23 && byte == '=') {
            state_ = 24;
            return true;
        }
        if (byte == '\r') {
            state_ = 25;
            return true;
        }
        return false;
    case 25: {
        if (byte != '\n') {
            return false;
        }
        const std::optional<std::int64_t> size = ReadChunkSize(chunkSizeText_);
        // Cleared for the next chunk's size line. Trailer lines rely on it too: they end in this
        // state with empty text, which reads as 0 and leads back to state 26.
        chunkSizeText_.clear();
        if (!size) {
            return false;
        }
        chunkRemainder_ = *size;
        // "5" goes on to read five data bytes in state 32; "0" marks the last chunk and goes to
        // state 26.
        state_ = chunkRemainder_ != 0 ? 32 : 26;
        return true;
    }
    case 26:
        if (byte == '\r') {
            state_ = 27;
            return true;
        }
        // A letter starts a trailer line. Trailers are only checked for form and do not enter
        // response.headers.
        if (!IsLetter(c)) {
            return false;
        }
        state_ = 28;
        return true;
    case 27:
        completed = byte == '\n';
        return completed;
    case 28:
        if (IsAlnum(c)) {
            return true;
        }
        if (byte != ':') {
            return false;
        }
        state_ = 29;
        return true;
    case 29:
        if (IsAlnum(c) || byte == ' ') {
            return true;
        }
        if (byte != '\r') {
            return false;
        }
        state_ = 25;
        return true;
    // The line end after a chunk's data is framing, so states 30 and 31 consume it without adding
    // it to the content.
    case 30:
        if (byte != '\r') {
            return false;
        }
        state_ = 31;
        return true;
    case 31:
        if (byte != '\n') {
            return false;
        }
        state_ = 22;
        return true;
    case 32:
        if (!Append(response, byte)) {
            return false;
        }
        if (--chunkRemainder_ == 0) {
            state_ = 30;
        }
        return true;
    default:
        return false;
    }
}

}  // namespace Zub
