/*
 * Tries the known words one after another, each with its own pass over the raw command line. The
 * table's order therefore decides, not the order of typing: "/RegServer -UnregServer" gives
 * UnregServer.
 */
#include "kernel/win/vardeno/control/service/Switches.h"

#include "platform/text/CaseFolding.h"

#include <utility>

namespace Morvane::Kernel::Vardeno::Control {

namespace {

// Whether some "-" or "/" of the command line is followed by the whole word.
bool HasSwitch(std::wstring_view commandLine, std::wstring_view word)
{
    for (std::size_t i = 0; i < commandLine.size(); ++i) {
        if (commandLine[i] != L'-' && commandLine[i] != L'/') {
            continue;
        }
        // For a "-" or "/" that ends the line, i + 1 equals the size, and substr gives an empty
        // view instead of throwing.
        const std::wstring_view rest = commandLine.substr(i + 1);
        if (rest.size() < word.size() || !Platform::Text::EqualsNoCase(rest.substr(0, word.size()), word)) {
            continue;
        }
        // The size test has to come first, because a word that closes the line has no next
        // character. In "/RegServerPerUser", RegServer fits but is followed by P, so the scan goes
        // on.
        if (rest.size() == word.size() || rest[word.size()] == L' ' || rest[word.size()] == L'\t') {
            return true;
        }
    }
    return false;
}

}  // namespace

ServiceSwitch ParseServiceSwitch(std::wstring_view commandLine)
{
    constexpr std::pair<std::wstring_view, ServiceSwitch> kRegistrationSwitches[] = {
        {L"UnregServer", ServiceSwitch::UnregServer},
        {L"RegServer", ServiceSwitch::RegServer},
        {L"UnregServerPerUser", ServiceSwitch::UnregServerPerUser},
        {L"RegServerPerUser", ServiceSwitch::RegServerPerUser},
    };
    for (const auto& [word, value] : kRegistrationSwitches) {
        if (HasSwitch(commandLine, word)) {
            return value;
        }
    }
    return HasSwitch(commandLine, L"Service") ? ServiceSwitch::Service : ServiceSwitch::None;
}

}  // namespace Morvane::Kernel::Vardeno::Control
