/*
 * Quotes each argument where needed and joins the results with spaces.
 */
#include "platform/process/CommandLine.h"

namespace Morvane::Platform {

namespace {

void AppendQuoted(std::wstring& out, const std::wstring& argument)
{
    // An empty argument is quoted too, or it would vanish from the line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        out += argument;
        return;
    }
    out += L'"';
    std::size_t backslashes = 0;
    // Runs of backslashes are held back until the next character tells how many to write.
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them: then each one is doubled.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    out += L'"';
}

}  // namespace

std::wstring JoinCommandLine(const std::vector<std::wstring>& arguments)
{
    std::wstring line;
    for (const auto& argument : arguments) {
        if (!line.empty() || &argument != &arguments.front()) {
            line += L' ';
        }
        AppendQuoted(line, argument);
    }
    return line;
}

}  // namespace Morvane::Platform
