#pragma once

// Reads the text of /proc/self/maps line by line, without allocating (safe in a signal handler):
//
//   MemoryMapReader reader(text, size);
//   Mapping mapping;
//   while (reader.Next(mapping)) { ... }
//   // "7f3f4f31c000-7f3f4fb1c000 rw-p 00000000 00:00 0" gives start 0x7f3f4f31c000, end
//   // 0x7f3f4fb1c000, read and write, no path
//
// A line that does not start with "start-end perms" (end above start) is skipped; the path is the
// rest of the line, spaces and a " (deleted)" suffix included. The paths point into the text,
// which must outlive them.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Morvane::Platform::Crash {

struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;  // in the file, in bytes
    bool read = false;
    bool write = false;
    bool execute = false;
    std::string_view path;  // empty for anonymous memory; "[stack]" and the like for the kernel's

    std::uint64_t Size() const noexcept { return end - start; }
    bool FileBacked() const noexcept { return !path.empty() && path.front() == '/'; }
};

class MemoryMapReader {
public:
    MemoryMapReader(const char* text, std::size_t size) noexcept : position_(text), end_(text + size) {}

    // The next mapping; false at the end of the text.
    bool Next(Mapping& mapping) noexcept;

private:
    const char* position_;
    const char* end_;
};

}  // namespace Morvane::Platform::Crash
