/*
 * Builds the narrow what() text of command-line errors by joining a fixed head with texts reduced
 * to one byte per UTF-16 unit.
 */
#include "kernel/win/framework/usermode/command_line/CommandLineError.h"

#include "platform/text/TextConversion.h"

namespace Morvane::Kernel::UserMode::CommandLine {

namespace {

constexpr const char* kHead = "Failed to parse command line: ";

}  // namespace

std::string NarrowLowBytes(const std::wstring& text)
{
    std::string narrow;
    for (const char16_t unit : Platform::Text::WideToUtf16(text)) {
        // Unit 0x0416 becomes byte 0x16; a surrogate pair yields two bytes, one for each half.
        narrow.push_back(static_cast<char>(unit & 0xFF));
    }
    return narrow;
}

Error::Error(const std::wstring& text, const std::wstring& name)
    : std::runtime_error(kHead + NarrowLowBytes(text) + NarrowLowBytes(name))
{
}

Error::Error(const std::wstring& text) : std::runtime_error(kHead + NarrowLowBytes(text)) {}

}  // namespace Morvane::Kernel::UserMode::CommandLine
