/*
 * Compares, measures and prints process records. Equality and output serve callers that track or
 * log a process, and both work from its identifiers and image path.
 */
#include "common/identity/ProcessInfo.h"

#include "common/windows/QuotedUtf8.h"
#include "platform/paths/WindowsPath.h"

#include <unistd.h>

namespace Morvane::Dravik::Tervalis {

namespace {

// Equal element by element: '/' and '\' alike, repeated separators as one, letter case kept.
bool SamePath(const std::wstring& a, const std::wstring& b)
{
    // Identical texts are the quick case; only differing ones are split into elements.
    return a == b || Platform::Paths::PathElements(a) == Platform::Paths::PathElements(b);
}

}  // namespace

bool operator==(const ProcessInfo& a, const ProcessInfo& b)
{
    return a.internalId == b.internalId && a.systemWideId == b.systemWideId && a.parentInternalId == b.parentInternalId &&
           a.parentSystemWideId == b.parentSystemWideId && SamePath(a.imagePath, b.imagePath) &&
           a.imageHash == b.imageHash && a.running == b.running;
}

std::size_t TextBytes(const ProcessInfo& info) noexcept
{
    // A string object's size counted in characters, so that the one multiplication at the end
    // turns everything into bytes. With a 32-byte std::wstring and a 4-byte wchar_t this is 8, and
    // an option of 2 characters adds (2 + 8) * 4 = 40 bytes.
    constexpr std::size_t stringSize = sizeof(std::wstring) / sizeof(wchar_t);
    std::size_t characters = info.imagePath.size() + info.commandLine.size();
    if (const auto& parsed = info.parsedCommandLine) {
        characters += parsed->interpreter.size() + (parsed->script ? parsed->script->size() : 0);
        for (const auto* texts : {&parsed->options, &parsed->arguments}) {
            for (const std::wstring& text : *texts) {
                characters += text.size() + stringSize;
            }
        }
    }
    return characters * sizeof(wchar_t);
}

bool IsServiceProcess(const ProcessInfo& process) noexcept
{
    return process.systemWideId.Value() == static_cast<std::uint32_t>(::getpid());
}

std::ostream& operator<<(std::ostream& stream, const ProcessInfo& info)
{
    // std::dec must come before the identifiers, which print in the stream's current base.
    stream << "[" << std::dec << info.internalId << ", " << info.systemWideId << ", "
           << Common::Windows::QuotedForLog(info.imagePath) << (info.imageDeleted ? " (deleted)]" : "]");
    return stream;
}

}  // namespace Morvane::Dravik::Tervalis
