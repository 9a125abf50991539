#pragma once

// What the file monitor's log lines and driver calls share: the statuses that count as success,
// the desired access of a rule, and the forms in which paths and matchers are written.

#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"
#include "contracts/protection/paths/ExtractedPathInfo.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

// Adding counts "already exists" as success, removing "not found".
inline bool AddSucceeded(std::uint32_t status) noexcept
{
    return status == Platform::Error::Success || status == Platform::Error::AlreadyExists;
}
inline bool RemoveSucceeded(std::uint32_t status) noexcept
{
    return status == Platform::Error::Success || status == Platform::Error::FileNotFound;
}

// "success (0)" or "failure (5)".
struct RuleResult {
    bool succeeded;
    std::uint32_t status;
};
inline std::ostream& operator<<(std::ostream& stream, const RuleResult& result)
{
    return stream << (result.succeeded ? "success" : "failure") << " (" << result.status << ")";
}

// The desired access a file-access rule guards: 0x10116 (delete, write attributes and extended
// attributes, append, write) for Write, with read data (0x10117) for ReadWrite, 0 otherwise.
inline std::uint32_t DesiredAccessOf(PathAccessKind access) noexcept
{
    switch (access) {
    case PathAccessKind::Write:
        return 0x10116;
    case PathAccessKind::ReadWrite:
        return 0x10117;
    }
    return 0;
}

// A path in a log line: UTF-8, control characters escaped.
inline std::string LogPath(const std::wstring& path)
{
    return Common::Windows::EscapedUtf8(path);
}
// A path between double quotes.
inline std::string QuotedLogPath(const std::wstring& path)
{
    return "\"" + LogPath(path) + "\"";
}
// A text of the settings (UTF-8 as given, perhaps malformed: a matcher, a vendor name) in a log line, control
// characters escaped and malformed bytes shown as U+FFFD.
inline std::string LogText(const std::string& matcher)
{
    return Common::Windows::EscapedUtf8(Platform::Text::Utf8ToWide(matcher));
}
inline std::string QuotedLogText(const std::string& matcher)
{
    return "\"" + LogText(matcher) + "\"";
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
