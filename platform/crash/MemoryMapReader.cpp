/*
 * Splits the text of a memory map into lines and turns each well-formed one into a Mapping. One
 * cursor moves left to right through a line, and every helper leaves it where the next one starts,
 * so the order of the calls is the order of the fields.
 */
#include "platform/crash/MemoryMapReader.h"

#include <cstring>

namespace Morvane::Platform::Crash {

namespace {

// Stops at the first character that is not a lowercase hex digit: "1f-" gives 1 * 16 + 15 = 31
// with the cursor on '-'. Without digits the result is 0 and the cursor stays.
std::uint64_t ReadHex(const char*& cursor, const char* end) noexcept
{
    std::uint64_t value = 0;
    for (; cursor < end; ++cursor) {
        const char c = *cursor;
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            break;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

void SkipMapField(const char*& cursor, const char* end) noexcept
{
    while (cursor < end && *cursor != ' ') {
        ++cursor;
    }
    while (cursor < end && *cursor == ' ') {
        ++cursor;
    }
}

// "start-end perms offset dev inode [path]"
bool ParseMapLine(const char* cursor, const char* end, Mapping& mapping) noexcept
{
    mapping = Mapping{};
    mapping.start = ReadHex(cursor, end);
    if (cursor >= end || *cursor != '-') {
        return false;
    }
    ++cursor;
    mapping.end = ReadHex(cursor, end);
    // The five characters are the space and the four permission letters, which makes the indexing
    // below stay inside the line.
    if (cursor + 5 > end || *cursor != ' ' || mapping.end <= mapping.start) {
        return false;
    }
    ++cursor;
    mapping.read = cursor[0] == 'r';
    mapping.write = cursor[1] == 'w';
    mapping.execute = cursor[2] == 'x';
    SkipMapField(cursor, end);
    mapping.offset = ReadHex(cursor, end);
    SkipMapField(cursor, end);  // rest of the offset
    SkipMapField(cursor, end);  // device
    SkipMapField(cursor, end);  // inode
    // The skips also consumed the padding before the path; without a path the cursor is at the end
    // and the view is empty.
    mapping.path = std::string_view(cursor, static_cast<std::size_t>(end - cursor));
    return true;
}

}  // namespace

bool MemoryMapReader::Next(Mapping& mapping) noexcept
{
    while (position_ < end_) {
        const char* lineEnd = static_cast<const char*>(std::memchr(position_, '\n', end_ - position_));
        if (lineEnd == nullptr) {
            lineEnd = end_;
        }
        const char* cursor = position_;
        // Moves on before parsing, so a rejected line is not read again.
        position_ = lineEnd < end_ ? lineEnd + 1 : end_;
        if (ParseMapLine(cursor, lineEnd, mapping)) {
            return true;
        }
    }
    return false;
}

}  // namespace Morvane::Platform::Crash
