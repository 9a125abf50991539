/*
 * Walks the command line once with a single position, first over the program name, then over one
 * argument per turn of the main loop. Inside an argument, runs of backslashes are taken as a
 * whole, because their meaning depends on whether a quote follows.
 */
#include "kernel/win/framework/usermode/process/CommandLineArguments.h"

namespace Morvane::Kernel::UserMode {

namespace {

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine)
{
    std::vector<std::wstring> arguments;
    std::size_t position = 0;
    const std::size_t size = commandLine.size();
    if (size == 0) {
        return arguments;
    }

    // The program name: no escapes.
    std::wstring program;
    if (commandLine[0] == L'"') {
        const std::size_t close = commandLine.find(L'"', 1);
        program = commandLine.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
        position = close == std::wstring::npos ? size : close + 1;
    } else {
        // Only a quote in the first place is special; later ones stay in the name. A leading blank
        // gives an empty name, so a command line that is not empty yields at least one element.
        while (position < size && !IsBlank(commandLine[position])) {
            program.push_back(commandLine[position++]);
        }
    }
    arguments.push_back(program);

    while (true) {
        while (position < size && IsBlank(commandLine[position])) {
            ++position;
        }
        if (position >= size) {
            break;
        }
        std::wstring argument;
        bool quoted = false;
        // An argument may end up empty: "" opens and closes quoting, adds no character and is
        // still stored.
        while (position < size && (quoted || !IsBlank(commandLine[position]))) {
            if (commandLine[position] == L'\\') {
                std::size_t backslashes = 0;
                while (position < size && commandLine[position] == L'\\') {
                    ++backslashes;
                    ++position;
                }
                if (position < size && commandLine[position] == L'"') {
                    // With an even count the quote is left for the next turn, which opens or
                    // closes quoting: a\\"b c" becomes a\b c.
                    argument.append(backslashes / 2, L'\\');
                    if (backslashes % 2 == 1) {
                        argument.push_back(L'"');
                        ++position;
                    }
                } else {
                    argument.append(backslashes, L'\\');
                }
                continue;
            }
            if (commandLine[position] == L'"') {
                // The doubled quote keeps quoting open, so "a""b" gives a"b.
                if (quoted && position + 1 < size && commandLine[position + 1] == L'"') {
                    argument.push_back(L'"');
                    position += 2;
                    continue;
                }
                quoted = !quoted;
                ++position;
                continue;
            }
            argument.push_back(commandLine[position++]);
        }
        arguments.push_back(argument);
    }
    return arguments;
}

}  // namespace Morvane::Kernel::UserMode
