#pragma once

// Makes the wide console streams write UTF-8 into the narrow ones for the life of the object:
// std::wcout into std::cout's buffer, std::wcerr into std::cerr's.
//
//     int main(int argc, char** argv)
//     {
//         CommandLine::Utf8Console console;
//         std::wcerr << L"Unknown command: " << keyword << L'\n';   // UTF-8 on standard error
//         std::cerr << "Failed to parse command line: ...\n";       // after it, on the same stream
//
// Stand-in: a Windows console takes narrow and wide writes alike. A C library stream here takes
// only the kind of its first write and drops the other, so the wide streams are converted
// instead, and narrow and wide texts meet on one stream whole and in their order.

#include <memory>
#include <streambuf>

namespace Morvane::Kernel::UserMode::CommandLine {

class Utf8Console {
public:
    Utf8Console();
    // Flushes and gives the wide streams their own buffers back.
    ~Utf8Console();
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

private:
    class Utf8Buffer;
    std::unique_ptr<Utf8Buffer> out_;
    std::unique_ptr<Utf8Buffer> error_;
    std::wstreambuf* previousOut_;
    std::wstreambuf* previousError_;
};

}  // namespace Morvane::Kernel::UserMode::CommandLine
