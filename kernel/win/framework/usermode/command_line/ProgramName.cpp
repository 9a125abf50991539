/*
 * Cuts a program path down to its bare name, taking the path of this process from the first entry
 * of its procfs command line.
 */
#include "kernel/win/framework/usermode/command_line/ProgramName.h"

#include "platform/process/ProcFiles.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Kernel::UserMode::CommandLine {

std::wstring ProgramNameFromPath(const std::wstring& path)
{
    const std::size_t separator = path.find_last_of(L"\\/");
    std::wstring name = separator == std::wstring::npos ? path : path.substr(separator + 1);
    // Searching the name rather than the path keeps folder dots out: "a.b/tool" gives "tool". A
    // name whose only dot comes first, such as ".tool", becomes empty.
    if (const std::size_t dot = name.rfind(L'.'); dot != std::wstring::npos) {
        name.erase(dot);
    }
    return name;
}

std::wstring GetProgramName()
{
    const std::optional<std::string> commandLine = Platform::ProcFiles::Read("/proc/self/cmdline");
    if (!commandLine) {
        return {};
    }
    // The arguments are separated by NULs; the first is the program path.
    return ProgramNameFromPath(Platform::Text::Utf8ToWide(commandLine->c_str()));
}

}  // namespace Morvane::Kernel::UserMode::CommandLine
