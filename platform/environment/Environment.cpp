/*
 * Answers environment lookups from two sources: the real process environment, reached through
 * getenv and environ, and a table of functions that compute Windows defaults. GetVariable tries
 * the real environment first and the table second, and ExpandStrings resolves its references
 * through GetVariable. SetVariable changes the real environment only, so removing a variable
 * uncovers its default. The environment is shared by the whole process and no lock is taken here,
 * so changes must not overlap with reads on other threads.
 */
#include "platform/environment/Environment.h"

#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <pwd.h>
#include <unistd.h>

// Declared outside the namespace so that it names the C library's own array, which holds
// "NAME=value" strings and ends with a null pointer.
extern char** environ;

namespace Morvane::Platform::Environment {

namespace {

// Goes by the effective user: id 0 is SYSTEM, an id with a passwd entry gets that name, and an id
// without one gets a made-up name, for example "U-1234" for id 1234.
std::wstring UserName()
{
    if (::geteuid() == 0) {
        return L"SYSTEM";
    }
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r stores the strings of the entry here, so pw_name must be converted before this
    // function returns. An entry that does not fit makes the call fail and leads to the "U-" name.
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return Text::Utf8ToWide(found->pw_name);
    }
    return L"U-" + std::to_wstring(::geteuid());
}

std::wstring ComputerName()
{
    char host[256] = {};
    // Passing one byte less than the size keeps the final zero, so that a cut-off host name is
    // still terminated.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        return L"LOCALHOST";
    }
    return Text::ToUpper(Text::Utf8ToWide(host));
}

std::wstring ProcessorArchitecture()
{
#if defined(__aarch64__)
    return L"ARM64";
#elif defined(__x86_64__)
    return L"AMD64";
#else
    return L"x86";
#endif
}

// The real variable of that name in any case (an exact match first).
std::optional<std::wstring> RealVariable(std::wstring_view name)
{
    const std::string narrow = Text::WideToUtf8(name);
    if (const char* value = std::getenv(narrow.c_str())) {
        return Text::Utf8ToWide(value);
    }
    // No exact match, so compare ignoring case; when several spellings exist, the first one in
    // environ order wins.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals == nullptr) {
            continue;
        }
        if (Text::EqualsNoCase(std::string_view(*entry, static_cast<std::size_t>(equals - *entry)), narrow)) {
            return Text::Utf8ToWide(equals + 1);
        }
    }
    return std::nullopt;
}

// An '=' would end the name early in a "NAME=value" entry, and a NUL would cut it short when it is
// passed as a C string.
bool IsValidName(std::wstring_view name)
{
    return !name.empty() && name.find(L'=') == std::wstring_view::npos && name.find(L'\0') == std::wstring_view::npos;
}

}  // namespace

namespace {

std::wstring Profile()
{
    return ::geteuid() == 0 ? std::wstring(L"C:\\Windows\\system32\\config\\systemprofile") : L"C:\\Users\\" + UserName();
}

std::wstring Temp()
{
    return ::geteuid() == 0 ? std::wstring(L"C:\\Windows\\Temp") : Profile() + L"\\AppData\\Local\\Temp";
}

// Each default with the way to compute its value, so that asking for one variable computes only
// its own value (the user and host names cost system calls).
struct DefaultVariable {
    std::wstring_view name;
    std::wstring (*value)();
};

// The lambdas capture nothing and therefore convert to plain function pointers, which lets the
// table be constexpr. The names must stay distinct when case is ignored, because GetVariable stops
// at the first match. The processor count is raised to at least 1, since hardware_concurrency may
// return 0.
constexpr DefaultVariable kDefaults[] = {
    {L"ALLUSERSPROFILE", [] { return std::wstring(L"C:\\ProgramData"); }},
    {L"APPDATA", [] { return Profile() + L"\\AppData\\Roaming"; }},
    {L"CommonProgramFiles", [] { return std::wstring(L"C:\\Program Files\\Common Files"); }},
    {L"CommonProgramFiles(x86)", [] { return std::wstring(L"C:\\Program Files (x86)\\Common Files"); }},
    {L"CommonProgramW6432", [] { return std::wstring(L"C:\\Program Files\\Common Files"); }},
    {L"COMPUTERNAME", ComputerName},
    {L"ComSpec", [] { return std::wstring(L"C:\\Windows\\system32\\cmd.exe"); }},
    {L"DriverData", [] { return std::wstring(L"C:\\Windows\\System32\\Drivers\\DriverData"); }},
    {L"LOCALAPPDATA", [] { return Profile() + L"\\AppData\\Local"; }},
    {L"NUMBER_OF_PROCESSORS", [] { return std::to_wstring(std::max(1u, std::thread::hardware_concurrency())); }},
    {L"OS", [] { return std::wstring(L"Windows_NT"); }},
    {L"PATHEXT", [] { return std::wstring(L".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"); }},
    {L"PROCESSOR_ARCHITECTURE", ProcessorArchitecture},
    {L"ProgramData", [] { return std::wstring(L"C:\\ProgramData"); }},
    {L"ProgramFiles", [] { return std::wstring(L"C:\\Program Files"); }},
    {L"ProgramFiles(x86)", [] { return std::wstring(L"C:\\Program Files (x86)"); }},
    {L"ProgramW6432", [] { return std::wstring(L"C:\\Program Files"); }},
    {L"PUBLIC", [] { return std::wstring(L"C:\\Users\\Public"); }},
    {L"SystemDrive", [] { return std::wstring(L"C:"); }},
    {L"SystemRoot", [] { return std::wstring(L"C:\\Windows"); }},
    {L"TEMP", Temp},
    {L"TMP", Temp},
    {L"USERDOMAIN", [] { return std::wstring(L"WORKGROUP"); }},
    {L"USERNAME", UserName},
    {L"USERPROFILE", Profile},
    {L"windir", [] { return std::wstring(L"C:\\Windows"); }},
};

}  // namespace

std::vector<Variable> DefaultVariables()
{
    std::vector<Variable> variables;
    for (const auto& variable : kDefaults) {
        variables.emplace_back(std::wstring(variable.name), variable.value());
    }
    return variables;
}

// A real variable that is set but empty is returned as an empty string and still hides the
// default; nothing is returned only for an invalid name or one that neither source has.
std::optional<std::wstring> GetVariable(std::wstring_view name)
{
    if (!IsValidName(name)) {
        return std::nullopt;
    }
    if (auto real = RealVariable(name)) {
        return real;
    }
    for (const auto& variable : kDefaults) {
        if (Text::EqualsNoCase(variable.name, name)) {
            return variable.value();
        }
    }
    return std::nullopt;
}

bool SetVariable(std::wstring_view name, std::optional<std::wstring_view> value)
{
    if (!IsValidName(name)) {
        return false;
    }
    // Drop every spelling of the name first, so that one variable remains.
    const std::string narrow = Text::WideToUtf8(name);
    // unsetenv rearranges the array being walked, so each removal restarts the scan from the
    // beginning. With both "Path" and "PATH" set, two passes remove one entry each and a third
    // finds nothing and ends the loop.
    for (bool removed = true; removed;) {
        removed = false;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const char* equals = std::strchr(*entry, '=');
            if (equals != nullptr && Text::EqualsNoCase(std::string_view(*entry, static_cast<std::size_t>(equals - *entry)), narrow)) {
                ::unsetenv(std::string(*entry, static_cast<std::size_t>(equals - *entry)).c_str());
                removed = true;
                break;
            }
        }
    }
    // Removing a variable that was not set also counts as success.
    if (!value) {
        return true;
    }
    return ::setenv(narrow.c_str(), Text::WideToUtf8(*value).c_str(), 1) == 0;
}

// Lists the real entries first, then each default whose name is not among them in any case: a real
// "temp" keeps the default TEMP out. Real entries that differ only in case are all listed.
std::vector<Variable> Variables()
{
    std::vector<Variable> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals != nullptr) {
            variables.emplace_back(Text::Utf8ToWide(std::string(*entry, static_cast<std::size_t>(equals - *entry))),
                                   Text::Utf8ToWide(equals + 1));
        }
    }
    for (auto& defaultVariable : DefaultVariables()) {
        bool overridden = false;
        for (const auto& variable : variables) {
            overridden = overridden || Text::EqualsNoCase(variable.first, defaultVariable.first);
        }
        if (!overridden) {
            variables.push_back(std::move(defaultVariable));
        }
    }
    return variables;
}

// Without a dot, find gives npos and the minimum is 15, so "workstation-long-name" becomes
// "WORKSTATION-LON". Only ASCII letters are raised; other bytes stay as they are.
std::string NetBiosNameOfHost(std::string_view hostName)
{
    constexpr std::size_t NetBiosNameLength = 15;
    std::string name(hostName.substr(0, std::min(hostName.find('.'), NetBiosNameLength)));
    for (char& character : name) {
        if (character >= 'a' && character <= 'z') {
            character = static_cast<char>(character - 'a' + 'A');
        }
    }
    return name;
}

std::string ComputerNetBiosName()
{
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        return {};
    }
    return NetBiosNameOfHost(host);
}

// Makes one pass from left to right and does not expand the inserted values again. In "50% of
// %OS%" the first pair encloses " of ", which is no variable, so "% of " is kept and the scan
// resumes at the second '%', where "%OS%" is found and replaced.
std::wstring ExpandStrings(std::wstring_view text)
{
    std::wstring out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find(L'%', pos);
        if (open == std::wstring_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, open - pos));
        const std::size_t close = text.find(L'%', open + 1);
        if (close == std::wstring_view::npos) {
            out.append(text.substr(open));
            break;
        }
        const std::wstring_view name = text.substr(open + 1, close - open - 1);
        // An empty name skips the lookup, so "%%" keeps its first '%' and the second may still
        // open a reference.
        if (auto value = name.empty() ? std::nullopt : GetVariable(name)) {
            out += *value;
            pos = close + 1;
        } else {
            // Not a variable: keep "%name" and let the closing '%' start the next reference.
            out.append(text.substr(open, close - open));
            pos = close;
        }
    }
    return out;
}

std::uint32_t ExpandStrings(std::wstring_view text, wchar_t* buffer, std::uint32_t capacity)
{
    const std::wstring expanded = ExpandStrings(text);
    const auto needed = static_cast<std::uint32_t>(expanded.size() + 1);
    // A buffer that is too small is left untouched, and a result above the capacity tells the
    // caller so. For a text that expands to "Windows_NT", 11 is returned, and a capacity of 10
    // writes nothing.
    if (buffer != nullptr && capacity >= needed) {
        std::memcpy(buffer, expanded.c_str(), needed * sizeof(wchar_t));
    }
    return needed;
}

}  // namespace Morvane::Platform::Environment
