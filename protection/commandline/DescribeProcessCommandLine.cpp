/*
 * Writes a parsed command line as one bracketed text for the log, with the script ahead of the
 * options whatever their order on the command line. The interpreter part is written even when it
 * is empty.
 */
#include "protection/commandline/DescribeProcessCommandLine.h"

#include "common/windows/QuotedUtf8.h"

namespace Morvane::Dravik::Tervalis {

std::ostream& DescribeProcessCommandLine(std::ostream& stream, const ParsedCommandLine& parsed)
{
    using Common::Windows::WriteQuotedUtf8;
    stream << "[Interpreter: ";
    WriteQuotedUtf8(stream, parsed.interpreter);
    if (parsed.script) {
        stream << " | Script: ";
        WriteQuotedUtf8(stream, *parsed.script);
    }
    if (!parsed.options.empty()) {
        stream << " | Option:";
        for (const std::wstring& option : parsed.options) {
            // The blank goes out before the quoted text is written, which separates the options.
            WriteQuotedUtf8(stream << ' ', option);
        }
    }
    if (!parsed.arguments.empty()) {
        stream << " | Arguments:";
        for (const std::wstring& argument : parsed.arguments) {
            WriteQuotedUtf8(stream << ' ', argument);
        }
    }
    return stream << "]";
}

}  // namespace Morvane::Dravik::Tervalis
