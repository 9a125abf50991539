/*
 * Passes each debug line to the installed sink, or to a standard error writer when there is none.
 */
#include "platform/errors/DebugLine.h"

#include <atomic>
#include <cstdlib>

#include <sys/uio.h>
#include <unistd.h>

namespace Morvane::Platform {

namespace {

void StandardErrorWhenAsked(std::string_view line)
{
    const char* debug = std::getenv("MORVANE_DEBUG");
    if (debug == nullptr || *debug == '\0') {
        return;
    }
    // One writev sends text and newline together and needs no terminated copy of the line.
    iovec parts[] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
    [[maybe_unused]] const ssize_t written = ::writev(STDERR_FILENO, parts, 2);
}

std::atomic<DebugSink> sink{nullptr};

}  // namespace

void SetDebugSink(DebugSink newSink) noexcept
{
    sink.store(newSink, std::memory_order_release);
}

void WriteDebugLine(std::string_view line) noexcept
{
    // An exception leaving this noexcept function would end the program.
    try {
        const DebugSink current = sink.load(std::memory_order_acquire);
        (current != nullptr ? current : StandardErrorWhenAsked)(line);
    } catch (...) {
    }
}

}  // namespace Morvane::Platform
